#pragma once

// bridge/host_link/: the engine's side of the link to the host: this channel client (status title, Dock icon,
// Keep Running, quit), the background task handler that runs the runtime in a foreground service, and the
// device's maker behind the battery warning.

#include "bridge/runtime/bridge_status.h"

#include "embedding/encodable_value.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class BinaryMessenger;

// What the host guarantees about keeping the bridge alive, as the console lists it. On macOS every flag
// holds and the note is empty; on Linux see `linuxDesktopGuarantees`.
struct DaemonGuarantees {
    bool startsWithApp = true;
    bool survivesWindowClose = true;
    bool startsAtLogin = true;
    bool restartsAfterCrash = true;
    QString note;
};

// The logic library's client of the host: status text, Keep Running, Dock icon and quitting. No call
// ever fails: each one that the host cannot answer writes one debug line and takes its fall-back.
class Daemon {
public:
    using Callback = std::function<void()>;

    virtual ~Daemon() = default;

    // The process-wide daemon client. It talks over the process's logic messenger as it is at each call,
    // so in a process without a host (headless) every call takes its fall-back.
    static Daemon &instance();

    virtual QCoro::Task<> init(Callback onMenuQuit, Callback onMenuStart, Callback onMenuStop,
                               Callback onSystemWake) = 0;
    virtual QCoro::Task<> publish(BridgeStatus status) = 0;
    virtual QCoro::Task<bool> enablePersistence() = 0;
    virtual QCoro::Task<> disablePersistence() = 0;
    virtual QCoro::Task<bool> isDockIconVisible() = 0;
    virtual QCoro::Task<> setDockIconVisible(bool visible) = 0;
    virtual QCoro::Task<> quitApplication() = 0;
    virtual DaemonGuarantees guarantees() const = 0;
};

// The daemon over the "quillbeam.bridge" channel, on every platform: it talks to whatever host is on the
// other end. Stateless: the handler that `init` installs lives on the messenger.
class MacosDaemon final : public Daemon {
public:
    static constexpr char channelName[] = "quillbeam.bridge";

    // Talks through `messenger`, or, when none is given, through the process's logic messenger as it is
    // at each call (none: every call takes its fall-back).
    explicit MacosDaemon(BinaryMessenger *messenger = nullptr);

    QCoro::Task<> init(Callback onMenuQuit, Callback onMenuStart, Callback onMenuStop, Callback onSystemWake) override;
    QCoro::Task<> publish(BridgeStatus status) override;
    QCoro::Task<bool> enablePersistence() override;
    QCoro::Task<> disablePersistence() override;
    QCoro::Task<bool> isDockIconVisible() override;
    QCoro::Task<> setDockIconVisible(bool visible) override;
    QCoro::Task<> quitApplication() override;
    DaemonGuarantees guarantees() const override;

    // "🖨 Bridge: " + the status label.
    static QString statusText(BridgeStatus status);

private:
    // Sends one call; a failure is written as "MacosDaemon.<operation>: <error>" and gives nothing.
    QCoro::Task<std::optional<EncodableValue>> _call(QString operation, QString method,
                                                     EncodableValue argument = {}) const;
    // The reply as a boolean: `ifNull` for null, and for anything else that is not a boolean too, with a
    // debug line.
    static bool _boolReply(const QString &operation, const std::optional<EncodableValue> &reply, bool ifNull);

    BinaryMessenger *messenger_;
};

// What decides Keep Running's promises on a Linux desktop session.
struct LinuxSession {
    QString currentDesktop;              // $XDG_CURRENT_DESKTOP: "GNOME", "ubuntu:GNOME", "KDE", "XFCE", …
    bool userManager = false;            // a systemd user manager runs for this user
    bool reachesGraphicalTarget = false; // the session starts graphical-session.target
    // Keep Running is on as an autostart entry that starts the bridge itself, with no unit beside it: what
    // is left when systemctl refused or timed out. Nothing restarts such a bridge after a crash.
    bool bridgeStartsItself = false;

    // This process's session. The graphical target is taken as reached on GNOME and KDE only, the
    // sessions known to start it: elsewhere the console rather promises too little than too much.
    static LinuxSession current();
    // True when the desktop runs the XDG autostart entries at login (GNOME, KDE, Xfce, Cinnamon, MATE, …).
    bool runsAutostartEntries() const;
};

// The guarantees of the Linux desktop host. Keep Running is a systemd user unit there (Restart=on-failure),
// started at login by the graphical session target and by an XDG autostart entry; without a systemd user
// manager an XDG autostart entry starts the bridge itself, which cannot bring it back after a crash. A
// desktop that runs no autostart entries and never reaches the graphical target starts nothing at login.
DaemonGuarantees linuxDesktopGuarantees(const LinuxSession &session);
// Whether this user has a running systemd user manager.
bool systemdUserManagerRuns();

// The warning for phone makers whose battery savers stop background apps, or nothing.
std::optional<QString> batteryWarningFor(const QString &manufacturer);
