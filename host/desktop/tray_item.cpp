/*
 * Forwards each call to the platform object made in the constructor, which alone holds the tray
 * state; hiding in the destructor takes the item down while that object still exists.
 */
#include "tray_item.h"

#include "tray_item_platform.h"

TrayItem::TrayItem(QObject *parent) : QObject(parent), platform_(TrayItemPlatform::create(this))
{}

TrayItem::~TrayItem()
{
    hide();
}

bool TrayItem::isAvailable() const
{
    return platform_->isAvailable();
}

void TrayItem::setIcon(const QIcon &icon)
{
    platform_->setIcon(icon);
}

void TrayItem::setStatusText(const QString &text)
{
    platform_->setStatusText(text);
}

void TrayItem::setMenu(const QList<QAction *> &actions)
{
    platform_->setMenu(actions);
}

void TrayItem::show()
{
    platform_->setShown(true);
}

void TrayItem::hide()
{
    platform_->setShown(false);
}
