/*
 * Emits woke from two login1 sources on the given bus: the end of a system sleep, and the user's
 * session becoming active. The sleep signal is subscribed to at once, while the session's path
 * must first be asked for, so its subscription follows when the reply arrives. One wake-up may
 * show in both sources, so receivers should expect woke more than once.
 */
#include "wake_monitor.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
} // namespace

WakeMonitor::WakeMonitor(QDBusConnection bus, QObject *parent) : QObject(parent), bus_(std::move(bus))
{
    bus_.connect(login1Service,                     // service
                 login1Path,                        // path
                 managerInterface,                  // interface
                 QStringLiteral("PrepareForSleep"), // signal (true going to sleep, false woken)
                 this, SLOT(_prepareForSleep(bool)));

    // "auto" is this process's session or, for a service outside any session (the Keep Running unit),
    // the user's graphical session.
    QDBusMessage call =
        QDBusMessage::createMethodCall(login1Service, login1Path, managerInterface, QStringLiteral("GetSession"));
    call << QStringLiteral("auto");
    // Asynchronous, so construction does not wait for the bus. The watcher is a child of this
    // object, so no reply is handled after its destruction. If the call fails, only the sleep
    // signal remains in use.
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        finished->deleteLater();
        if (reply.isValid())
            _watchSession(reply.value().path());
    });
}

void WakeMonitor::_watchSession(const QString &sessionPath)
{
    bus_.connect(login1Service,                                     // service
                 sessionPath,                                       // path of this user's session
                 QStringLiteral("org.freedesktop.DBus.Properties"), // interface
                 QStringLiteral("PropertiesChanged"),               // signal
                 this, SLOT(_sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void WakeMonitor::_prepareForSleep(bool starting)
{
    if (!starting)
        Q_EMIT woke();
}

void WakeMonitor::_sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    // The signal serves every interface on the session's object, so the others are dropped here.
    if (interface != sessionInterface)
        return;
    // The map holds only what changed: without "Active" in it, or with it false, nothing is
    // emitted.
    const auto active = changed.constFind(QStringLiteral("Active"));
    if (active != changed.constEnd() && active->toBool())
        Q_EMIT woke();
}
