#include "tray_item.h"

#include "dbus_menu.h"
#include "status_notifier_item.h"

#include <QDBusConnection>

TrayItem::TrayItem(QObject *parent) : QObject(parent)
{
    menu_ = new DBusMenu(this);
    item_ = new StatusNotifierItem(QDBusConnection::sessionBus(), menu_, this);
    connect(item_, &StatusNotifierItem::activated, this, &TrayItem::activated);
}

TrayItem::~TrayItem()
{
    hide();
}

bool TrayItem::isAvailable() const
{
    return QDBusConnection::sessionBus().isConnected();
}

void TrayItem::setIcon(const QIcon &icon)
{
    icon_ = icon;
    item_->setIcon(icon);
}

void TrayItem::setToolTip(const QString &text)
{
    toolTip_ = text;
    item_->setToolTip(text);
}

void TrayItem::setMenu(const QList<QAction *> &actions)
{
    menu_->setActions(actions);
}

void TrayItem::show()
{
    if (shown_)
        return;
    shown_ = true;
    item_->publish();
}

void TrayItem::hide()
{
    if (!shown_)
        return;
    shown_ = false;
    item_->withdraw();
}
