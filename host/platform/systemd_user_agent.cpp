#include "systemd_user_agent.h"

#include "exec_line.h"
#include "system_log.h"
#include "tool_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

SystemdUserAgent::SystemdUserAgent(KeepRunningContext context, std::shared_ptr<LoginItem> fallback)
    : context_(std::move(context)), fallback_(std::move(fallback))
{
}

QString SystemdUserAgent::unitFilePath() const
{
    return QDir(context_.configFolder).filePath(QStringLiteral("systemd/user/") + QLatin1String(unitName));
}

QString SystemdUserAgent::unitText(const QString &executable)
{
    const auto exec = ExecLine::systemdCommand({executable, QStringLiteral("--launchd-agent")});
    if (!exec)
        return {};
    return QStringLiteral(
               "# Written by QuillBeam Bridge when Keep Running is on; removed when it is turned off.\n"
               "[Unit]\n"
               "Description=QuillBeam Bridge (Keep Running)\n"
               "PartOf=graphical-session.target\n"
               "After=graphical-session.target\n"
               "\n"
               "[Service]\n"
               "ExecStart=%1\n"
               // Only an unsuccessful exit (a crash) brings it back; choosing Quit is final.
               "Restart=on-failure\n"
               "RestartSec=30\n"
               // Quitting lets the bridge finish the print queue first: at most 15 s.
               "TimeoutStopSec=30\n"
               "\n"
               "[Install]\n"
               "WantedBy=graphical-session.target\n")
        .arg(*exec);
}

bool SystemdUserAgent::writeUnitFile(const QString &executable)
{
    const auto fail = [](const QString &description) {
        systemLog(QStringLiteral("Keep Running: could not write the launch agent: ") + description);
        return false;
    };
    const QString text = unitText(executable);
    if (text.isEmpty())
        return fail(QStringLiteral("the program's path cannot be written in a systemd unit"));
    const QString folder = QFileInfo(unitFilePath()).absolutePath();
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("could not create the folder %1").arg(folder));
    QSaveFile file(unitFilePath());
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return fail(file.errorString());
    return true;
}

bool SystemdUserAgent::runSystemctl(const QStringList &arguments)
{
    const QStringList all = QStringList{QStringLiteral("--user")} + arguments;
    const ToolRun run = runTool(context_.systemctlPath, all);
    if (!run.started) {
        systemLog(QStringLiteral("systemctl %1 failed: %2").arg(all.join(QLatin1Char(' ')), run.error));
        return false;
    }
    return run.succeeded();
}

bool SystemdUserAgent::registerFallback()
{
    if (!fallback_)
        return false;
    QString error;
    if (fallback_->registerItem(error))
        return true;
    systemLog(QStringLiteral("Keep Running fallback failed: ") + error);
    return false;
}

bool SystemdUserAgent::isKeepRunningEnabled() const
{
    if (QFileInfo::exists(unitFilePath()))
        return true;
    return fallback_ && fallback_->isEnabled();
}

bool SystemdUserAgent::installAgent()
{
    if (!writeUnitFile(context_.executablePath))
        return registerFallback();
    if (context_.runningAsAgent) {
        // This process is the unit's own service: reloading the file is enough, restarting would end it.
        runSystemctl({QStringLiteral("daemon-reload")});
        return true;
    }
    // "enable --now" starts the agent copy at once; it asks this copy to quit.
    if (!runSystemctl({QStringLiteral("daemon-reload")})
        || !runSystemctl({QStringLiteral("enable"), QStringLiteral("--now"), QLatin1String(unitName)})) {
        systemLog(QStringLiteral("Keep Running: systemctl --user enable failed; falling back to an autostart entry."));
        // A unit no systemd loads would only make Keep Running look on; the autostart entry replaces it.
        QFile::remove(unitFilePath());
        return registerFallback();
    }
    // One way to start at login is enough: a left-over autostart entry would start a second copy.
    if (fallback_ && fallback_->isEnabled())
        fallback_->unregisterItem();
    return true;
}

void SystemdUserAgent::removeAgent()
{
    if (QFileInfo::exists(unitFilePath())) {
        // The agent copy only disables its unit: stopping it would end the very process the user is using.
        QStringList disable{QStringLiteral("disable")};
        if (!context_.runningAsAgent)
            disable << QStringLiteral("--now");
        runSystemctl(disable << QLatin1String(unitName));
        QFile::remove(unitFilePath());
        runSystemctl({QStringLiteral("daemon-reload")});
    }
    if (fallback_ && fallback_->isEnabled())
        fallback_->unregisterItem();
}

void SystemdUserAgent::refreshAgentIfStale()
{
    if (fallback_)
        fallback_->refreshIfStale();
    const QString path = unitFilePath();
    if (!QFileInfo::exists(path))
        return; // launch never turns Keep Running on by itself
    QFile file(path);
    std::optional<QString> program;
    if (file.open(QIODevice::ReadOnly)) {
        const auto exec = ExecLine::iniValue(QString::fromUtf8(file.readAll()), QStringLiteral("Service"),
                                             QStringLiteral("ExecStart"));
        if (exec)
            program = ExecLine::systemdProgram(*exec);
    }
    if (program == context_.executablePath)
        return;
    if (context_.runningAsAgent) {
        if (writeUnitFile(context_.executablePath))
            runSystemctl({QStringLiteral("daemon-reload")});
    } else {
        installAgent();
    }
}
