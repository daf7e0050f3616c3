#pragma once

#include "keep_running.h"
#include "xdg_autostart.h"

#include <QStringList>

// Keep Running on Linux: a systemd user unit that starts the program with "--launchd-agent" and restarts
// it 30 s after an unsuccessful exit. Two things start it at login: the graphical session target, which
// GNOME and KDE reach, and an XDG autostart entry that hands the session's display to the user manager and
// starts the unit, for desktops that never reach that target (Xfce, Cinnamon, MATE). Where no systemd
// user instance answers, an autostart entry that starts the program itself stands in (login only).
class SystemdUserAgent final : public KeepRunning {
public:
    static constexpr char unitName[] = "quillbeam-bridge-agent.service";

    explicit SystemdUserAgent(KeepRunningContext context);

    bool isKeepRunningEnabled() const override;

    // $XDG_CONFIG_HOME/systemd/user/quillbeam-bridge-agent.service
    QString unitFilePath() const;
    // $XDG_CONFIG_HOME/autostart/com.quillbeam.quillbeamBridge.desktop: the unit's starter or the fall-back.
    QString autostartEntryPath() const;
    // The unit's text for a program at `executable`; empty when the path cannot be written in a unit.
    static QString unitText(const QString &executable);
    // The command the autostart entry runs next to the unit: hand the session's display to the user
    // manager, then start the unit.
    static QStringList unitStarterCommand();
    // Writes the unit file atomically; false (and one log line) when it could not.
    bool writeUnitFile(const QString &executable);
    // Runs `systemctl --user ARGUMENTS`; true when it ran and exited with status 0 within the time limit.
    QCoro::Task<bool> runSystemctl(QStringList arguments);

protected:
    QCoro::Task<bool> _installAgent() override;
    QCoro::Task<> _removeAgent() override;
    QCoro::Task<> _refreshAgentIfStale() override;

private:
    bool _registerFallback();
    void _registerStarter();

    KeepRunningContext context_;
    XdgAutostart fallback_; // starts the program as the agent
    XdgAutostart starter_;  // starts the unit
};
