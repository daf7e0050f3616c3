/*
 * Puts a tray icon with its menu on D-Bus and announces it to the desktop's status notifier
 * watcher. StatusNotifierItem holds the icon, tooltip and connection state, and a child object
 * exposes them as bus properties and turns panel calls into the item's signals. publish() exports
 * the objects, takes a bus name and follows the watcher's comings and goings; withdraw() undoes
 * this. Icon and tooltip may be set before or after publishing, as change signals go out only
 * while published.
 */
#include "status_notifier_item.h"

#include "dbus_menu.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QGuiApplication>

// The org.kde.StatusNotifierItem interface itself, kept apart so that only its members are on the bus.
class StatusNotifierItemObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(QString IconThemePath READ empty)
    Q_PROPERTY(QString IconName READ empty)
    Q_PROPERTY(IconPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(IconPixmapList OverlayIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(IconPixmapList AttentionIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(ToolTip ToolTip READ toolTip)
public:
    explicit StatusNotifierItemObject(StatusNotifierItem *item) : QObject(item), item_(item) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QCoreApplication::applicationName(); }
    QString title() const { return QGuiApplication::applicationDisplayName(); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    // False tells panels that a primary click should call Activate rather than open the menu.
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(QString::fromLatin1(StatusNotifierItem::menuPath)); }
    QString empty() const { return {}; }
    IconPixmapList iconPixmap() const { return item_->iconPixmaps_; }
    IconPixmapList noPixmap() const { return {}; }
    // The whole text travels as the tooltip's title; icon and body stay empty.
    ToolTip toolTip() const { return ToolTip{QString(), {}, item_->toolTip_, QString()}; }

public Q_SLOTS:
    void Activate(int x, int y)
    {
        Q_UNUSED(x);
        Q_UNUSED(y);
        emit item_->activated();
    }
    // Does nothing, yet stays exported so that a panel's call gets an ordinary reply instead of an
    // unknown-method error. Scroll is kept for the same reason.
    void SecondaryActivate(int x, int y)
    {
        Q_UNUSED(x);
        Q_UNUSED(y);
    }
    // Panels that do not show the exported menu themselves ask the item to show one, at (x, y) on screen.
    void ContextMenu(int x, int y) { emit item_->contextMenuRequested(QPoint(x, y)); }
    void Scroll(int delta, const QString &orientation)
    {
        Q_UNUSED(delta);
        Q_UNUSED(orientation);
    }

Q_SIGNALS:
    // These carry no new value, apart from NewStatus: a panel that hears one reads the matching
    // property again.
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    StatusNotifierItem *item_;
};

StatusNotifierItem::StatusNotifierItem(QDBusConnection connection, DBusMenu *menu, QObject *parent)
    : QObject(parent), connection_(std::move(connection)), menu_(menu)
{
    registerTrayDBusTypes();
    static int instances = 0;
    // The process id and a per-process counter keep names distinct: the second item made in
    // process 4321 gets org.kde.StatusNotifierItem-4321-2.
    serviceName_ =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++instances);
    exported_ = new StatusNotifierItemObject(this);
}

StatusNotifierItem::~StatusNotifierItem()
{
    // Must happen here, while the exported child still exists: QObject's own destructor deletes
    // the children only after this body.
    withdraw();
}

// Gives true once the item is on the bus, even with no watcher running. After a failure published_
// is still false, so the call can be repeated.
bool StatusNotifierItem::publish()
{
    if (published_)
        return true;
    if (!connection_.isConnected())
        return false;
    const auto exportAll =
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties;
    if (!connection_.registerObject(QString::fromLatin1(itemPath), exported_, exportAll) ||
        !connection_.registerObject(QString::fromLatin1(menuPath), menu_, exportAll)) {
        hostTrace(QStringLiteral("cannot put the tray item on the bus: ") + connection_.lastError().message());
        connection_.unregisterObject(QString::fromLatin1(itemPath));
        return false;
    }
    // The name comes after both objects, so whoever sees it appear can already find the item and
    // its menu. If it is refused, both objects are taken off again.
    if (!connection_.registerService(serviceName_)) {
        hostTrace(QStringLiteral("cannot take the tray item's bus name: ") + connection_.lastError().message());
        connection_.unregisterObject(QString::fromLatin1(itemPath));
        connection_.unregisterObject(QString::fromLatin1(menuPath));
        return false;
    }
    published_ = true;
    // A panel (and its watcher) may start after the application, or restart: register each time one appears.
    watcherWatch_ = new QDBusServiceWatcher(QString::fromLatin1(watcherService), connection_,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcherWatch_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                // A restart can pass the name straight from one owner to another. _setWatcher then
                // sees no change, but the new watcher knows nothing of the item, so registration
                // is not tied to that change.
                _setWatcher(!newOwner.isEmpty());
                if (!newOwner.isEmpty())
                    _registerWithWatcher();
            });
    // The watch reports only changes, so a watcher that was already running has to be asked for.
    // Asking after the watch is connected leaves no gap in which one could start unnoticed.
    const bool present = connection_.interface()->isServiceRegistered(QString::fromLatin1(watcherService)).value();
    _setWatcher(present);
    if (present)
        _registerWithWatcher();
    return true;
}

void StatusNotifierItem::withdraw()
{
    if (!published_)
        return;
    // Cleared first, so a second call returns early and the setters stop sending signals.
    published_ = false;
    delete watcherWatch_;
    watcherWatch_ = nullptr;
    connection_.unregisterService(serviceName_);
    connection_.unregisterObject(QString::fromLatin1(itemPath));
    connection_.unregisterObject(QString::fromLatin1(menuPath));
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    icon_ = icon;
    // Converted once here, so each property read by a panel just returns the stored list.
    iconPixmaps_ = iconPixmaps(icon);
    if (published_)
        emit static_cast<StatusNotifierItemObject *>(exported_)->NewIcon();
}

void StatusNotifierItem::setToolTip(const QString &text)
{
    // Repeated status texts would otherwise make panels fetch the same tooltip again.
    if (text == toolTip_)
        return;
    toolTip_ = text;
    if (published_)
        emit static_cast<StatusNotifierItemObject *>(exported_)->NewToolTip();
}

void StatusNotifierItem::_registerWithWatcher()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(watcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    // Asynchronous: a watcher that is slow to answer (or in this process) never stalls the application.
    auto *pending = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *answer) {
        // Deferred because the watcher is still emitting the signal that runs this code.
        answer->deleteLater();
        if (answer->isError()) {
            hostTrace(QStringLiteral("the tray did not take the status item: ") + answer->error().message());
            return;
        }
        hostTrace(QStringLiteral("status item registered with the tray"));
        emit registered();
    });
}

void StatusNotifierItem::_setWatcher(bool present)
{
    // Emits only on a real change, so listeners are not told twice of the same state when
    // publish() and the owner watch both report it.
    if (present == hasWatcher_)
        return;
    hasWatcher_ = present;
    emit watcherChanged(present);
}

#include "status_notifier_item.moc"
