/*
 * Passes icon, tooltip and menu on to two kinds of tray and picks the one to use. The
 * StatusNotifierItem is made up front, but the XEmbed icon only when _chooseTray first needs it,
 * which is why the setters also keep each value. show, hide and watcherChanged all lead to
 * _chooseTray, which decides from shown_ and hasWatcher() alone.
 */
#include "tray_item.h"

#include "dbus_menu.h"
#include "status_notifier_item.h"
#include "xembed_tray.h"

#include "platform/system_log.h"

#include <QDBusConnection>

TrayItem::TrayItem(QObject *parent) : QObject(parent)
{
    menu_ = new DBusMenu(this);
    item_ = new StatusNotifierItem(QDBusConnection::sessionBus(), menu_, this);
    connect(item_, &StatusNotifierItem::activated, this, &TrayItem::activated);
    connect(item_, &StatusNotifierItem::watcherChanged, this, &TrayItem::_chooseTray);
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
    if (xembed_)
        xembed_->setIcon(icon);
}

void TrayItem::setToolTip(const QString &text)
{
    toolTip_ = text;
    item_->setToolTip(text);
    if (xembed_)
        xembed_->setToolTip(text);
}

void TrayItem::setMenu(const QList<QAction *> &actions)
{
    actions_ = actions;
    menu_->setActions(actions);
    if (xembed_)
        xembed_->setMenu(actions);
}

void TrayItem::show()
{
    if (shown_)
        return;
    // Set before publish, which can emit watcherChanged and so run _chooseTray at once.
    shown_ = true;
    item_->publish();
    // Needed besides the signal: with no watcher at the first show, hasWatcher() stays false,
    // nothing is emitted and the XEmbed tray would not be tried.
    _chooseTray();
}

void TrayItem::hide()
{
    if (!shown_)
        return;
    shown_ = false;
    item_->withdraw();
    _chooseTray();
}

void TrayItem::_chooseTray()
{
    const bool wantXEmbed = shown_ && !item_->hasWatcher();
    if (!wantXEmbed) {
        if (shown_ && xembed_ && xembed_->isDocked())
            hostTrace(QStringLiteral("tray icon moves to the StatusNotifier watcher"));
        if (xembed_)
            xembed_->setDocked(false);
        return;
    }
    if (!xembed_) {
        // Watching for an XEmbed tray costs an X connection; its icon window is made only once one runs.
        xembed_ = XEmbedTray::open();
        // xembed_ stays null here, so the next call tries to open it again.
        if (!xembed_)
            return;
        xembed_->setIcon(icon_);
        xembed_->setToolTip(toolTip_);
        xembed_->setMenu(actions_);
        connect(xembed_.get(), &XEmbedTray::activated, this, &TrayItem::activated);
    }
    xembed_->setDocked(true);
}
