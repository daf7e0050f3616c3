// The status item on Linux: a StatusNotifierItem with its D-Bus menu, and an XEmbed icon while no
// StatusNotifier watcher is on the bus.
#include "tray_item.h"
#include "tray_item_platform.h"

#include "dbus_menu.h"
#include "status_notifier_item.h"
#include "tray_popup_menu.h"
#include "xembed_tray.h"

#include "platform/system_log.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QGuiApplication>

namespace {

class StatusNotifierTray final : public TrayItemPlatform {
public:
    explicit StatusNotifierTray(TrayItem *owner) : owner_(owner)
    {
        menu_ = new DBusMenu(owner);
        item_ = new StatusNotifierItem(QDBusConnection::sessionBus(), menu_, owner);
        QObject::connect(item_, &StatusNotifierItem::activated, owner, &TrayItem::activated);
        QObject::connect(item_, &StatusNotifierItem::watcherChanged, owner, [this] { chooseTray(); });
        QObject::connect(item_, &StatusNotifierItem::contextMenuRequested, owner,
                         [this](const QPoint &position) { showOwnMenu(position); });
    }

    // The item and its menu are the owner's children and outlive this; they must not call back into it.
    ~StatusNotifierTray() override { QObject::disconnect(item_, nullptr, owner_, nullptr); }

    bool isAvailable() const override { return QDBusConnection::sessionBus().isConnected(); }

    void setIcon(const QIcon &icon) override
    {
        icon_ = icon;
        item_->setIcon(icon);
        if (xembed_)
            xembed_->setIcon(icon);
    }

    void setStatusText(const QString &text) override
    {
        toolTip_ = text;
        item_->setToolTip(text);
        if (xembed_)
            xembed_->setToolTip(text);
    }

    void setMenu(const QList<QAction *> &actions) override
    {
        actions_ = actions;
        menu_->setActions(actions);
        if (xembed_)
            xembed_->setMenu(actions);
    }

    void setShown(bool shown) override
    {
        if (shown == shown_)
            return;
        shown_ = shown;
        if (shown)
            item_->publish();
        else
            item_->withdraw();
        chooseTray();
    }

private:
    // For a panel that shows no menu of the item's: on X11 the menu drawn here, where the panel asked for
    // it; elsewhere (Wayland places no popup at a screen position) the window, which has the same commands.
    void showOwnMenu(QPoint position)
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            emit owner_->activated();
            return;
        }
        if (popup_)
            return;
        QList<QPointer<QAction>> actions;
        for (QAction *action : std::as_const(actions_))
            actions << action;
        if (position.isNull())
            position = QCursor::pos();
        popup_ = new TrayPopupMenu(actions);
        popup_->popup(position);
        hostTrace(QStringLiteral("tray menu shown"));
    }

    // The XEmbed icon only while no watcher is there to show the StatusNotifierItem.
    void chooseTray()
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
            if (!xembed_)
                return;
            xembed_->setIcon(icon_);
            xembed_->setToolTip(toolTip_);
            xembed_->setMenu(actions_);
            QObject::connect(xembed_.get(), &XEmbedTray::activated, owner_, &TrayItem::activated);
        }
        xembed_->setDocked(true);
    }

    TrayItem *owner_;
    DBusMenu *menu_ = nullptr;
    StatusNotifierItem *item_ = nullptr;
    std::unique_ptr<XEmbedTray> xembed_;
    QList<QAction *> actions_;
    QPointer<TrayPopupMenu> popup_;
    QIcon icon_;
    QString toolTip_;
    bool shown_ = false;
};

} // namespace

std::unique_ptr<TrayItemPlatform> TrayItemPlatform::create(TrayItem *owner)
{
    return std::make_unique<StatusNotifierTray>(owner);
}
