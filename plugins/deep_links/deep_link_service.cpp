/*
 * Holds the launch link for later reading and announces later arrivals by signal.
 */
#include "deep_link_service.h"

#include <QMetaObject>

DeepLinkService::DeepLinkService(QObject *parent) : QObject(parent)
{}

DeepLinkService &DeepLinkService::instance()
{
    static DeepLinkService service;
    return service;
}

void DeepLinkService::setInitialLink(QString link)
{
    initialLink_ = std::move(link);
}

void DeepLinkService::deliver(QString link)
{
    // The lambda owns the link because it runs after this call returns.
    QMetaObject::invokeMethod(
        this, [this, link = std::move(link)] { Q_EMIT linkReceived(link); }, Qt::QueuedConnection);
}
