#pragma once

#include "keep_running.h"
#include "login_item.h"

#include <QStringList>

#include <memory>

// Keep Running on Linux: a systemd user unit that starts the program with "--launchd-agent" with the
// graphical session and restarts it 30 s after an unsuccessful exit. Where no systemd user instance
// answers, the XDG autostart entry stands in (start at login only).
class SystemdUserAgent final : public KeepRunning {
public:
    static constexpr char unitName[] = "quillbeam-bridge-agent.service";

    SystemdUserAgent(KeepRunningContext context, std::shared_ptr<LoginItem> fallback);

    bool isKeepRunningEnabled() const override;
    bool installAgent() override;
    void removeAgent() override;
    void refreshAgentIfStale() override;

    // $XDG_CONFIG_HOME/systemd/user/quillbeam-bridge-agent.service
    QString unitFilePath() const;
    // The unit's text for a program at `executable`; empty when the path cannot be written in a unit.
    static QString unitText(const QString &executable);
    // Writes the unit file atomically; false (and one log line) when it could not.
    bool writeUnitFile(const QString &executable);
    // Runs `systemctl --user ARGUMENTS` and waits; true when it ran and exited with status 0.
    bool runSystemctl(const QStringList &arguments);

private:
    bool registerFallback();

    KeepRunningContext context_;
    std::shared_ptr<LoginItem> fallback_;
};
