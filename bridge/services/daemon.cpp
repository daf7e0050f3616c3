/*
 * Carries requests to the host as named method calls on one channel, and brings menu and wake
 * events back as callbacks. Requests go through `_call`, which turns an exception into an empty
 * optional; the caller then picks its own fall-back or ignores the result. `init` installs the
 * event handler before it publishes the first status. The battery warning is a plain lookup that
 * needs no channel.
 */
#include "daemon.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/services/settings_store.h"
#include "embedding/method_channel.h"

#include <array>

Daemon &Daemon::instance()
{
    static MacosDaemon daemon;
    return daemon;
}

MacosDaemon::MacosDaemon(std::shared_ptr<MethodChannel> channel) : channel_(std::move(channel)) {}

QString MacosDaemon::statusText(BridgeStatus status)
{
    return QStringLiteral("\U0001F5A8 Bridge: ") + statusLabel(status);
}

// The strings and the argument are taken by value so that the coroutine frame owns them while the
// reply is pending.
QCoro::Task<std::optional<QVariant>> MacosDaemon::_call(QString operation, QString method, QVariant argument)
{
    std::exception_ptr error;
    try {
        // Thrown inside the try, so a missing channel takes the same log-and-return path as a
        // failed call.
        if (!channel_)
            throw MethodChannelError("no host is listening on the channel");
        // Awaited here rather than passed on: an exception raised when the reply arrives must
        // surface inside this try.
        co_return co_await channel_->invokeMethod(method, argument);
    } catch (...) {
        error = std::current_exception();
    }
    debugPrint(QStringLiteral("MacosDaemon.") + operation + QStringLiteral(": ") + describeException(error));
    co_return std::nullopt;
}

QCoro::Task<> MacosDaemon::init(Callback onMenuQuit, Callback onMenuStart, Callback onMenuStop, Callback onSystemWake)
{
    if (channel_) {
        // The callbacks are captured by copy because the handler outlives this coroutine's
        // parameters. Unknown methods are ignored and get an empty reply.
        channel_->setMethodCallHandler([=](const QString &method, const QVariant &) -> QVariant {
            if (method == QStringLiteral("system.wake"))
                onSystemWake();
            else if (method == QStringLiteral("menu.start"))
                onMenuStart();
            else if (method == QStringLiteral("menu.stop"))
                onMenuStop();
            else if (method == QStringLiteral("menu.quit"))
                onMenuQuit();
            return {};
        });
    }
    co_await publish(BridgeStatus::notPaired);
}

QCoro::Task<> MacosDaemon::publish(BridgeStatus status)
{
    co_await _call(QStringLiteral("publish"), QStringLiteral("setStatus"), statusText(status));
}

QCoro::Task<bool> MacosDaemon::enablePersistence()
{
    const auto reply = co_await _call(QStringLiteral("enablePersistence"), QStringLiteral("daemon.enable"));
    // A reply of another type counts as not enabled; without the type check the string "true"
    // would convert to true.
    co_return reply && reply->typeId() == QMetaType::Bool && reply->toBool();
}

QCoro::Task<> MacosDaemon::disablePersistence()
{
    co_await _call(QStringLiteral("disablePersistence"), QStringLiteral("daemon.disable"));
}

QCoro::Task<bool> MacosDaemon::isDockIconVisible()
{
    const auto reply = co_await _call(QStringLiteral("isDockIconVisible"), QStringLiteral("dock.visible"));
    // Without a usable answer the icon is taken to be visible.
    if (!reply || reply->typeId() != QMetaType::Bool)
        co_return true;
    co_return reply->toBool();
}

QCoro::Task<> MacosDaemon::setDockIconVisible(bool visible)
{
    // Outside the guard: a preference that could not be stored is the caller's to hear about.
    co_await SettingsStore::setShowInDock(visible);
    co_await _call(QStringLiteral("setDockIconVisible"), QStringLiteral("dock.setVisible"), visible);
}

QCoro::Task<> MacosDaemon::quitApplication()
{
    co_await _call(QStringLiteral("quitApplication"), QStringLiteral("app.quit"));
}

std::optional<QString> batteryWarningFor(const QString &manufacturer)
{
    static constexpr std::array<const char *, 14> brands{"xiaomi", "redmi",   "poco",    "oppo",  "realme",
                                                        "vivo",   "iqoo",    "huawei",  "honor", "samsung",
                                                        "oneplus", "meizu",  "tecno",   "infinix"};
    const QString name = manufacturer.trimmed().toLower();
    if (name.isEmpty())
        return std::nullopt;
    for (const char *brand : brands) {
        // A substring is enough: " HUAWEI Device " becomes "huawei device" and matches "huawei".
        if (name.contains(QLatin1String(brand)))
            return QStringLiteral("Your phone brand stops background apps to save battery, which will silence "
                                  "printing. Open Settings, find this app, and allow autostart and unrestricted "
                                  "battery use.");
    }
    return std::nullopt;
}
