#include "logind_sleep_inhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

LogindSleepInhibitor::LogindSleepInhibitor(std::function<QDBusConnection()> bus,
                                           std::function<void(const QString &)> debug, QObject *parent)
    : QObject(parent), bus_(std::move(bus)), debug_(std::move(debug))
{}

void LogindSleepInhibitor::acquire(const QString &why)
{
    wanted_ = true;
    if (asking_ || held_.isValid())
        return;
    if (!connection_)
        connection_ = bus_();
    if (!connection_->isConnected()) {
        // No bus at all (a container): nothing to ask, ever.
        _unavailable(connection_->lastError().message());
        return;
    }
    if (!quietUntil_.hasExpired())
        return;
    asking_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),         // service
                                                       QStringLiteral("/org/freedesktop/login1"),        // path
                                                       QStringLiteral("org.freedesktop.login1.Manager"), // interface
                                                       QStringLiteral("Inhibit"));                       // method
    call << QStringLiteral("sleep") << QStringLiteral("QuillBeam Bridge") << why << QStringLiteral("block");
    auto *watcher = new QDBusPendingCallWatcher(connection_->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            quietUntil_.setRemainingTime(quietAfterFailure);
            _unavailable(reply.error().message());
            return;
        }
        // Released while logind was still answering: the descriptor is dropped here, which closes it.
        if (wanted_)
            held_ = reply.value();
    });
}

void LogindSleepInhibitor::release()
{
    wanted_ = false;
    // Closing the descriptor releases the inhibitor in logind.
    held_ = QDBusUnixFileDescriptor();
}

void LogindSleepInhibitor::_unavailable(const QString &why)
{
    // Without logind (a container, another init system) the bridge prints as it always did.
    if (!std::exchange(reportedUnavailable_, true) && debug_)
        debug_(QStringLiteral("[bridge] no sleep inhibitor, printing without one: ") + why);
}
