#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// What the Keep Running backends need to know about this process and this user. Everything is a field so
// tests can point the backends at a temporary home and at fake tools.
struct KeepRunningContext {
    QString homeFolder;          // the user's home folder
    QString configFolder;        // $XDG_CONFIG_HOME, or the home folder's .config
    QString executablePath;      // the absolute path of the running program
    bool runningAsAgent = false; // started with "--launchd-agent"
    unsigned userId = 0;
    QString launchctlPath = QStringLiteral("/bin/launchctl");
    QString systemctlPath = QStringLiteral("systemctl");
    // A tool that has not exited by then is killed and its call counts as failed.
    std::chrono::milliseconds toolTimeLimit{10000};
    // The desktop session's variables that the unit needs to open its window and find the tray, among
    // those set in this process; handed to the user manager before it starts the unit.
    QStringList sessionVariables;

    // This process, this user, and the system's own tools.
    static KeepRunningContext current(bool runningAsAgent);
};

// Keep Running: the bridge starts with the user's session and comes back after a crash. One
// implementation per platform. The operations run tools without blocking the event loop, one
// operation at a time: one that is asked for while another runs waits for it.
class KeepRunning {
public:
    virtual ~KeepRunning() = default;

    // True when the bridge is set to start at login (agent file or login item present).
    virtual bool isKeepRunningEnabled() const = 0;
    // Turns Keep Running on; true when the bridge will now start at login.
    QCoro::Task<bool> installAgent();
    // Turns Keep Running off. Failures are ignored: there is nothing the user could do about them.
    QCoro::Task<> removeAgent();
    // At launch: rewrites an agent file that starts another program than this one (moved, edited by hand).
    QCoro::Task<> refreshAgentIfStale();

    // The backend of this platform: a launch agent on macOS; on Linux a systemd user unit, with an XDG
    // autostart entry where no systemd user instance answers.
    static std::unique_ptr<KeepRunning> forPlatform(const KeepRunningContext &context);

    // Told `true` just before this copy has the system start the agent copy, which then takes over from
    // it, and `false` when that start failed.
    std::function<void(bool starting)> onAgentStart;

protected:
    void _agentStart(bool starting) const
    {
        if (onAgentStart)
            onAgentStart(starting);
    }

    virtual QCoro::Task<bool> _installAgent() = 0;
    virtual QCoro::Task<> _removeAgent() = 0;
    virtual QCoro::Task<> _refreshAgentIfStale() = 0;

private:
    // Ends when the operation before this one has ended; the caller's own turn ends with `mine`.
    QCoro::Task<> _waitForTurn(std::shared_ptr<QPromise<void>> mine);

    QFuture<void> lastOperation_;
};
