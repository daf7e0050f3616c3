#pragma once

#include "dbus_tray_types.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QIcon>
#include <QObject>
#include <QPoint>

class DBusMenu;
class QDBusServiceWatcher;

// The application's StatusNotifierItem on a session bus: the icon, tooltip and menu (com.canonical.dbusmenu)
// that panels show. It registers with org.kde.StatusNotifierWatcher whenever one is on the bus, so a panel
// started after the application, or restarted, still shows the item.
class StatusNotifierItem : public QObject {
    Q_OBJECT
public:
    static constexpr const char *watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char *itemPath = "/StatusNotifierItem";
    static constexpr const char *menuPath = "/MenuBar";

    StatusNotifierItem(QDBusConnection connection, DBusMenu *menu, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // Puts the item on the bus and registers it with a watcher, now and whenever one appears.
    // False where the bus cannot be reached or the names cannot be taken.
    bool publish();
    // Takes the item off the bus.
    void withdraw();
    bool isPublished() const { return published_; }

    // The item's own bus name ("org.kde.StatusNotifierItem-PID-N").
    QString serviceName() const { return serviceName_; }
    // Whether a watcher is on the bus (and so a panel that shows the item).
    bool hasWatcher() const { return hasWatcher_; }

    void setIcon(const QIcon &icon);
    void setToolTip(const QString &text);

signals:
    // The item was clicked (primary activation).
    void activated();
    // The panel asks the item to show its menu itself, near `position` (screen coordinates, a hint).
    void contextMenuRequested(const QPoint &position);
    // A watcher appeared on the bus or went away.
    void watcherChanged(bool present);
    // A watcher accepted the item.
    void registered();

private:
    friend class StatusNotifierItemObject;
    void _registerWithWatcher();
    void _setWatcher(bool present);

    QDBusConnection connection_;
    DBusMenu *menu_;
    QObject *exported_ = nullptr;
    QDBusServiceWatcher *watcherWatch_ = nullptr;
    QString serviceName_;
    QIcon icon_;
    IconPixmapList iconPixmaps_;
    QString toolTip_;
    bool published_ = false;
    bool hasWatcher_ = false;
};
