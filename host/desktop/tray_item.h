#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class DBusMenu;
class QAction;
class StatusNotifierItem;
class XEmbedTray;

// The status item in the system tray and its menu. On Linux it is a StatusNotifierItem with a D-Bus menu
// that the panel draws, registered with every StatusNotifier watcher that appears on the session bus. While
// no watcher is on the bus, an X11 tray of the older kind (XEmbed) gets an icon window instead, until a
// watcher appears. It needs no Qt Widgets and no Qt platform internals.
class TrayItem : public QObject {
    Q_OBJECT
public:
    explicit TrayItem(QObject *parent = nullptr);
    ~TrayItem() override;

    // False where there is no session bus to put the item on.
    bool isAvailable() const;

    void setIcon(const QIcon &icon);
    void setToolTip(const QString &text);
    // The menu, top to bottom; a null action is a separator. Each entry follows its action's text, check
    // mark, enabled state and shortcut, and choosing it triggers the action.
    void setMenu(const QList<QAction *> &actions);
    void show();
    // Takes the item off the tray (it can be shown again).
    void hide();

signals:
    // The item itself was clicked or double-clicked (not its menu).
    void activated();

private:
    // The XEmbed icon only while no watcher is there to show the StatusNotifierItem.
    void _chooseTray();

    DBusMenu *menu_ = nullptr;
    StatusNotifierItem *item_ = nullptr;
    std::unique_ptr<XEmbedTray> xembed_;
    QList<QAction *> actions_;
    QIcon icon_;
    QString toolTip_;
    bool shown_ = false;
};
