#include "keep_running.h"

#include "launchd_agent.h"
#include "login_item_macos.h"
#include "systemd_user_agent.h"
#include "xdg_autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

KeepRunningContext KeepRunningContext::current(bool runningAsAgent)
{
    KeepRunningContext context;
    context.homeFolder = QDir::homePath();
    const QByteArray xdgConfig = qgetenv("XDG_CONFIG_HOME");
    context.configFolder = xdgConfig.startsWith('/') ? QString::fromLocal8Bit(xdgConfig)
                                                     : QDir(context.homeFolder).filePath(QStringLiteral(".config"));
    context.executablePath = QCoreApplication::applicationFilePath();
    if (context.executablePath.isEmpty() && !QCoreApplication::arguments().isEmpty())
        context.executablePath = QCoreApplication::arguments().first();
    context.runningAsAgent = runningAsAgent;
    context.userId = ::getuid();
    // Tests and unusual installations can point at other tools.
    if (const QByteArray tool = qgetenv("QUILLBEAM_SYSTEMCTL"); !tool.isEmpty())
        context.systemctlPath = QString::fromLocal8Bit(tool);
    else if (const QString found = QStandardPaths::findExecutable(QStringLiteral("systemctl")); !found.isEmpty())
        context.systemctlPath = found;
    if (const QByteArray tool = qgetenv("QUILLBEAM_LAUNCHCTL"); !tool.isEmpty())
        context.launchctlPath = QString::fromLocal8Bit(tool);
    return context;
}

std::unique_ptr<KeepRunning> KeepRunning::forPlatform(const KeepRunningContext &context)
{
#ifdef Q_OS_MACOS
    return std::make_unique<LaunchdAgent>(context, makeMainAppLoginItem());
#else
    return std::make_unique<SystemdUserAgent>(
        context, std::make_shared<XdgAutostart>(context.configFolder, context.executablePath));
#endif
}
