#pragma once

#include "keep_running.h"
#include "login_item.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>

// Keep Running on macOS: a per-user launch agent that launchd loads into the graphical session, starting
// the program with "--launchd-agent" at login and again after an unsuccessful exit. The login item is the
// fall-back; without one (macOS 12) there is none.
class LaunchdAgent final : public KeepRunning {
public:
    static constexpr char agentLabel[] = "com.quillbeam.bridge.agent";

    LaunchdAgent(KeepRunningContext context, std::shared_ptr<LoginItem> loginItem);

    bool isKeepRunningEnabled() const override;

    // ~/Library/LaunchAgents/com.quillbeam.bridge.agent.plist
    QString agentFilePath() const;
    // "gui/<uid>" and "gui/<uid>/com.quillbeam.bridge.agent"
    QString launchDomain() const;
    QString serviceTarget() const;

    // The agent file's dictionary for a program at `executable`.
    static QVariantMap agentDictionary(const QString &executable);
    // Writes the agent file atomically; false (and one log line) when it could not.
    bool writeAgentPlist(const QString &executable);
    // Runs launchctl; true when it ran and exited with status 0 within the time limit.
    QCoro::Task<bool> runLaunchctl(QStringList arguments);
    bool registerLoginItemFallback();

protected:
    QCoro::Task<bool> _installAgent() override;
    QCoro::Task<> _removeAgent() override;
    QCoro::Task<> _refreshAgentIfStale() override;

private:
    KeepRunningContext context_;
    std::shared_ptr<LoginItem> loginItem_;
};
