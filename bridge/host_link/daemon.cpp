/*
 * Talks to a native host over a method channel and works out what a Linux desktop can promise
 * about keeping the bridge running. Requests to the host go through _call, which logs a failure
 * and returns an empty reply, and _boolReply picks the fallback for yes-or-no answers. Calls from
 * the host arrive through the handler that init installs. For the promises, LinuxSession::current
 * gathers the facts from the environment and the file system, and linuxDesktopGuarantees derives
 * its result from those facts alone.
 */
#include "daemon.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/settings/settings_store.h"
#include "embedding/method_channel.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <array>
#include <initializer_list>

Daemon &Daemon::instance()
{
    // Built on the first call, once even if several threads arrive together, and kept until the
    // process exits.
    static MacosDaemon daemon;
    return daemon;
}

MacosDaemon::MacosDaemon(BinaryMessenger *messenger) : messenger_(messenger)
{}

QString MacosDaemon::statusText(BridgeStatus status)
{
    return QStringLiteral("\U0001F5A8 Bridge: ") + statusLabel(status);
}

// An empty optional means the call failed, while a null value inside it is an answer from the
// host. The parameters are taken by value because the coroutine still needs the operation name for
// its log line after waiting.
QCoro::Task<std::optional<EncodableValue>> MacosDaemon::_call(QString operation, QString method,
                                                              EncodableValue argument) const
{
    std::exception_ptr error;
    try {
        BinaryMessenger *messenger = messenger_ ? messenger_ : logicMessenger();
        // Thrown inside the try, so a missing host ends like any failed call: one debug line and
        // an empty reply.
        if (!messenger)
            throw MethodChannelError(QStringLiteral("no-host"), QStringLiteral("no host is listening on the channel"));
        co_return co_await MethodChannel(*messenger, QString::fromLatin1(channelName)).invokeMethod(method, argument);
    } catch (...) {
        error = std::current_exception();
    }
    debugPrint(QStringLiteral("MacosDaemon.") + operation + QStringLiteral(": ") + describeException(error));
    co_return std::nullopt;
}

bool MacosDaemon::_boolReply(const QString &operation, const std::optional<EncodableValue> &reply, bool ifNull)
{
    // The fallback covers a failed call and a null answer alike; an answer of another type gets it
    // too, but is logged first.
    if (!reply || reply->isNull())
        return ifNull;
    if (reply->isBool())
        return reply->toBool();
    debugPrint(QStringLiteral("MacosDaemon.") + operation + QStringLiteral(": the host answered ") +
               reply->debugText() + QStringLiteral(", not a boolean"));
    return ifNull;
}

QCoro::Task<> MacosDaemon::init(Callback onMenuQuit, Callback onMenuStart, Callback onMenuStop, Callback onSystemWake)
{
    // Without a host there is nobody to call in; the handler goes on the messenger, not on this object.
    if (BinaryMessenger *messenger = messenger_ ? messenger_ : logicMessenger()) {
        // The handler copies the callbacks and uses no member, so it does not depend on this
        // object's lifetime. It calls them without checking for an empty one, so init needs all of
        // them to be callable.
        MethodChannel(*messenger, QString::fromLatin1(channelName))
            .setMethodCallHandler([=](const MethodCall &call, const MethodResult &result) {
                // Each callback only starts its work; the reply does not wait for it. The argument is never read.
                if (call.method == QStringLiteral("system.wake"))
                    onSystemWake();
                else if (call.method == QStringLiteral("menu.start"))
                    onMenuStart();
                else if (call.method == QStringLiteral("menu.stop"))
                    onMenuStop();
                else if (call.method == QStringLiteral("menu.quit"))
                    onMenuQuit();
                // A method name that matches none of the above is answered with success as well.
                result.success();
            });
    }
    // Until the caller publishes something else, the host is told that the bridge is not paired.
    co_await publish(BridgeStatus::notPaired);
}

QCoro::Task<> MacosDaemon::publish(BridgeStatus status)
{
    co_await _call(QStringLiteral("publish"), QStringLiteral("setStatus"), statusText(status));
}

QCoro::Task<bool> MacosDaemon::enablePersistence()
{
    const QString operation = QStringLiteral("enablePersistence");
    const auto reply = co_await _call(operation, QStringLiteral("daemon.enable"));
    // Falls back to false, so persistence counts as enabled only when the host has said so.
    co_return _boolReply(operation, reply, false);
}

QCoro::Task<> MacosDaemon::disablePersistence()
{
    co_await _call(QStringLiteral("disablePersistence"), QStringLiteral("daemon.disable"));
}

QCoro::Task<bool> MacosDaemon::isDockIconVisible()
{
    const QString operation = QStringLiteral("isDockIconVisible");
    const auto reply = co_await _call(operation, QStringLiteral("dock.visible"));
    // Falls back to true: without a usable answer the icon is taken to be visible.
    co_return _boolReply(operation, reply, true);
}

QCoro::Task<> MacosDaemon::setDockIconVisible(bool visible)
{
    // Outside the guard: a preference that could not be stored is the caller's to hear about.
    co_await SettingsStore::setShowInDock(visible);
    // Comes after the store, so when storing throws, the host is not asked to change the icon.
    co_await _call(QStringLiteral("setDockIconVisible"), QStringLiteral("dock.setVisible"), visible);
}

QCoro::Task<> MacosDaemon::quitApplication()
{
    co_await _call(QStringLiteral("quitApplication"), QStringLiteral("app.quit"));
}

DaemonGuarantees MacosDaemon::guarantees() const
{
    // The session is read anew on each call, so files installed or removed since the last one are
    // taken into account.
    if (QSysInfo::kernelType() == QStringLiteral("linux"))
        return linuxDesktopGuarantees(LinuxSession::current());
    return {}; // macOS: the launch agent keeps every promise
}

namespace {

bool desktopIsOneOf(const QString &currentDesktop, std::initializer_list<const char *> names)
{
    // The variable is a colon-separated list: "ubuntu:GNOME" is tried as "ubuntu" and then
    // "GNOME", which matches. Whole parts are compared, ignoring case, and an empty variable has
    // no parts and gives false.
    for (const QString &part : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        for (const char *name : names) {
            if (part.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

LinuxSession LinuxSession::current()
{
    LinuxSession session;
    session.currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    session.userManager = systemdUserManagerRuns();
    // Inferred from the desktop's name, not asked of systemd; any desktop other than these two
    // counts as not reaching the target.
    session.reachesGraphicalTarget = session.userManager && desktopIsOneOf(session.currentDesktop, {"GNOME", "KDE"});
    // What the host installed, not what the session allows: the promises follow the files it wrote.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset variable and a relative path both lead to ~/.config.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    const QDir configFolder(config);
    // True only with the autostart entry present and the systemd unit absent. If both files exist
    // the unit decides, and if neither does the result is false.
    session.bridgeStartsItself =
        QFileInfo::exists(configFolder.filePath(QStringLiteral("autostart/com.quillbeam.quillbeamBridge.desktop"))) &&
        !QFileInfo::exists(configFolder.filePath(QStringLiteral("systemd/user/quillbeam-bridge-agent.service")));
    return session;
}

bool LinuxSession::runsAutostartEntries() const
{
    return desktopIsOneOf(currentDesktop, {"GNOME", "KDE", "XFCE", "X-Cinnamon", "Cinnamon", "MATE", "LXQt", "LXDE",
                                           "Budgie", "Unity", "Pantheon"});
}

DaemonGuarantees linuxDesktopGuarantees(const LinuxSession &session)
{
    DaemonGuarantees guarantees;
    // Either way of starting is enough: the desktop runs autostart entries, or the user manager
    // reaches the graphical target.
    guarantees.startsAtLogin =
        session.runsAutostartEntries() || (session.userManager && session.reachesGraphicalTarget);
    guarantees.restartsAfterCrash = session.userManager && !session.bridgeStartsItself;
    // The order matters: once the case with both promises missing is handled, each later branch
    // deals with a single missing one. For example, XFCE with a user manager but only the
    // autostart entry starts at login, does not restart after a crash, and gets the note about
    // systemd not taking the service. With both promises kept, the note is left as it was
    // constructed.
    if (!guarantees.startsAtLogin && !guarantees.restartsAfterCrash) {
        guarantees.note = QStringLiteral("This desktop starts no programs at login and has no systemd to bring the "
                                         "bridge back after a crash: start it yourself after logging in.");
    } else if (!guarantees.startsAtLogin) {
        guarantees.note = QStringLiteral("This desktop starts no programs at login: start the bridge yourself after "
                                         "logging in. Keep Running brings it back after a crash.");
    } else if (!guarantees.restartsAfterCrash && session.userManager) {
        guarantees.note =
            QStringLiteral("systemd did not take Keep Running's service, so it starts the bridge when you "
                           "log in but cannot bring it back after a crash. Tick it again to retry.");
    } else if (!guarantees.restartsAfterCrash) {
        guarantees.note = QStringLiteral("Without systemd, Keep Running starts the bridge when you log in but cannot "
                                         "bring it back after a crash.");
    }
    return guarantees;
}

bool systemdUserManagerRuns()
{
    // The user manager listens on this socket for as long as it runs.
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Without the check for an empty directory, the path would become /systemd/private at the
    // root. Only the socket's existence is tested; no connection is made.
    return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/systemd/private"));
}

std::optional<QString> batteryWarningFor(const QString &manufacturer)
{
    static constexpr std::array<const char *, 14> brands{"xiaomi",  "redmi", "poco",   "oppo",   "realme",
                                                         "vivo",    "iqoo",  "huawei", "honor",  "samsung",
                                                         "oneplus", "meizu", "tecno",  "infinix"};
    // Lowercased because the brands are listed in lower case and the search below is
    // case-sensitive.
    const QString name = manufacturer.trimmed().toLower();
    if (name.isEmpty())
        return std::nullopt;
    for (const char *brand : brands) {
        // Looks for the brand anywhere in the name, so a longer maker name that contains it
        // matches too.
        if (name.contains(QLatin1String(brand)))
            return QStringLiteral("Your phone brand stops background apps to save battery, which will silence "
                                  "printing. Open Settings, find this app, and allow autostart and unrestricted "
                                  "battery use.");
    }
    return std::nullopt;
}
