#include "systemd_user_agent.h"

#include "exit_status.h"

#include "exec_line.h"
#include "system_log.h"
#include "tool_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

SystemdUserAgent::SystemdUserAgent(KeepRunningContext context)
    : context_(std::move(context)), fallback_(context_.configFolder, context_.executablePath),
      starter_(context_.configFolder, unitStarterCommand())
{}

QString SystemdUserAgent::unitFilePath() const
{
    return QDir(context_.configFolder).filePath(QStringLiteral("systemd/user/") + QLatin1String(unitName));
}

QString SystemdUserAgent::autostartEntryPath() const
{
    return starter_.entryPath();
}

QString SystemdUserAgent::unitText(const QString &executable)
{
    const auto exec = ExecLine::systemdCommand({executable, QStringLiteral("--launchd-agent")});
    if (!exec)
        return {};
    return QStringLiteral("# Written by QuillBeam Bridge when Keep Running is on; removed when it is turned off.\n"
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
                          // No display to open: the session has ended (sessions that never reach
                          // graphical-session.target leave the unit running); restarting cannot help.
                          "RestartPreventExitStatus=%2\n"
                          // Quitting lets the bridge finish the print queue first: at most 15 s.
                          "TimeoutStopSec=30\n"
                          "\n"
                          "[Install]\n"
                          // Desktops that never reach this target start the unit from the autostart entry.
                          "WantedBy=graphical-session.target\n")
        .arg(*exec)
        .arg(exitStatusNoDisplay);
}

QStringList SystemdUserAgent::unitStarterCommand()
{
    // Xfce, Cinnamon and MATE do not give the user manager their display: without it the window and the
    // tray icon cannot open. A variable the session does not set is skipped with a warning.
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
            QStringLiteral("systemctl --user import-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP "
                           "XDG_SESSION_TYPE; exec systemctl --user start %1")
                .arg(QLatin1String(unitName))};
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

QCoro::Task<bool> SystemdUserAgent::runSystemctl(QStringList arguments)
{
    const QStringList all = QStringList{QStringLiteral("--user")} + arguments;
    const ToolRun run = co_await runTool(context_.systemctlPath, all, context_.toolTimeLimit);
    if (!run.started || run.timedOut) {
        systemLog(QStringLiteral("systemctl %1 failed: %2").arg(all.join(QLatin1Char(' ')), run.error));
        co_return false;
    }
    co_return run.succeeded();
}

bool SystemdUserAgent::_registerFallback()
{
    QString error;
    if (fallback_.registerItem(error))
        return true;
    systemLog(QStringLiteral("Keep Running fallback failed: ") + error);
    return false;
}

void SystemdUserAgent::_registerStarter()
{
    // Replaces an entry that started the program itself: one way to start at login is enough.
    QString error;
    if (!starter_.registerItem(error))
        systemLog(QStringLiteral("Keep Running: could not write the autostart entry: ") + error);
}

bool SystemdUserAgent::isKeepRunningEnabled() const
{
    // The unit's starter switched off in the desktop's settings no longer starts it at login: that reads
    // off too. (A unit an older version wrote has no starter yet; launch adds one.)
    if (QFileInfo::exists(unitFilePath()))
        return !QFileInfo::exists(autostartEntryPath()) || starter_.isEnabled();
    return fallback_.isEnabled();
}

QCoro::Task<bool> SystemdUserAgent::_installAgent()
{
    if (!writeUnitFile(context_.executablePath))
        co_return _registerFallback();
    // The agent copy may be the unit's own service: "--now" would be a no-op there at best, so it only
    // enables. A copy started by hand has the user manager start the agent copy now; it takes over.
    QStringList enable{QStringLiteral("enable")};
    if (!context_.runningAsAgent)
        enable << QStringLiteral("--now");
    enable << QLatin1String(unitName);
    // Named lists: g++ 12 cannot keep a braced list's array alive across a suspension.
    const QStringList reload{QStringLiteral("daemon-reload")};
    const QStringList importEnvironment = QStringList{QStringLiteral("import-environment")} + context_.sessionVariables;
    bool enabled = co_await runSystemctl(reload);
    if (enabled && !context_.sessionVariables.isEmpty())
        co_await runSystemctl(importEnvironment);
    if (enabled) {
        if (!context_.runningAsAgent)
            _agentStart(true);
        enabled = co_await runSystemctl(enable);
        if (!context_.runningAsAgent && !enabled)
            _agentStart(false);
    }
    if (!enabled) {
        systemLog(QStringLiteral("Keep Running: systemctl --user enable failed; falling back to an autostart entry."));
        // A unit no systemd loads would only make Keep Running look on; the autostart entry replaces it.
        QFile::remove(unitFilePath());
        co_return _registerFallback();
    }
    _registerStarter();
    co_return true;
}

QCoro::Task<> SystemdUserAgent::_removeAgent()
{
    if (QFileInfo::exists(unitFilePath())) {
        // The agent copy only disables its unit: stopping it would end the very process the user is using.
        QStringList disable{QStringLiteral("disable")};
        if (!context_.runningAsAgent)
            disable << QStringLiteral("--now");
        disable << QLatin1String(unitName);
        const QStringList reload{QStringLiteral("daemon-reload")};
        co_await runSystemctl(disable);
        QFile::remove(unitFilePath());
        co_await runSystemctl(reload);
    }
    // Ours whichever command it runs, and whether or not the desktop's settings switched it off.
    QFile::remove(autostartEntryPath());
}

QCoro::Task<> SystemdUserAgent::_refreshAgentIfStale()
{
    const QString path = unitFilePath();
    if (!QFileInfo::exists(path)) {
        fallback_.refreshIfStale();
        co_return; // launch never turns Keep Running on by itself
    }
    // Keep Running is on: the unit's starter belongs next to it (a unit written by an older version has none).
    if (!QFileInfo::exists(autostartEntryPath()))
        _registerStarter();
    else
        starter_.refreshIfStale();
    QFile file(path);
    std::optional<QString> program;
    QString text;
    if (file.open(QIODevice::ReadOnly)) {
        text = QString::fromUtf8(file.readAll());
        const auto exec = ExecLine::iniValue(text, QStringLiteral("Service"), QStringLiteral("ExecStart"));
        if (exec)
            program = ExecLine::systemdProgram(*exec);
    }
    if (text == unitText(context_.executablePath))
        co_return;
    const QStringList reload{QStringLiteral("daemon-reload")};
    // The same program, other text (an older version's unit, or one edited by hand; settings of the user's
    // own belong in a drop-in, which stays): the unit is brought up to date without restarting anything.
    if (context_.runningAsAgent || program == context_.executablePath) {
        if (writeUnitFile(context_.executablePath))
            co_await runSystemctl(reload);
    } else {
        co_await _installAgent();
    }
}
