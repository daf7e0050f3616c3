#pragma once

#include <QString>

#include <memory>

// What the Keep Running backends need to know about this process and this user. Everything is a field so
// tests can point the backends at a temporary home and at fake tools.
struct KeepRunningContext {
    QString homeFolder;       // the user's home folder
    QString configFolder;     // $XDG_CONFIG_HOME, or the home folder's .config
    QString executablePath;   // the absolute path of the running program
    bool runningAsAgent = false; // started with "--launchd-agent"
    unsigned userId = 0;
    QString launchctlPath = QStringLiteral("/bin/launchctl");
    QString systemctlPath = QStringLiteral("systemctl");

    // This process, this user, and the system's own tools.
    static KeepRunningContext current(bool runningAsAgent);
};

// Keep Running: the bridge starts with the user's session and comes back after a crash. One
// implementation per platform; all operations block the main thread while a tool runs.
class KeepRunning {
public:
    virtual ~KeepRunning() = default;

    // True when the bridge is set to start at login (agent file or login item present).
    virtual bool isKeepRunningEnabled() const = 0;
    // Turns Keep Running on; true when the bridge will now start at login.
    virtual bool installAgent() = 0;
    // Turns Keep Running off. Failures are ignored: there is nothing the user could do about them.
    virtual void removeAgent() = 0;
    // At launch: rewrites an agent file that starts another program than this one (moved, edited by hand).
    virtual void refreshAgentIfStale() = 0;

    // The backend of this platform: a launch agent on macOS; on Linux a systemd user unit, with an XDG
    // autostart entry where no systemd user instance answers.
    static std::unique_ptr<KeepRunning> forPlatform(const KeepRunningContext &context);
};
