/*
 * Collects what the backends need to know about this process, chooses the backend, and runs the
 * public operations one at a time. Each operation brings a promise as its turn, waits for the
 * future that the previous one left in lastOperation_, and then calls its platform's override.
 * TurnEnd finishes the promise, which lets the next operation go on.
 */
#include "keep_running.h"

#include "launchd_agent.h"
#include "login_item_macos.h"
#include "systemd_user_agent.h"

#include <QCoreApplication>
#include <QDir>
#include <QCoroFuture>
#include <QStandardPaths>

#include <utility>

#include <unistd.h>

KeepRunningContext KeepRunningContext::current(bool runningAsAgent)
{
    KeepRunningContext context;
    context.homeFolder = QDir::homePath();
    const QByteArray xdgConfig = qgetenv("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to .config in the home folder.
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
    // Only the names are kept, not the values; a variable that is set but empty counts too.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
        if (qEnvironmentVariableIsSet(name))
            context.sessionVariables << QLatin1String(name);
    }
    return context;
}

namespace {

// Ends the caller's turn when its operation ends, however it ends.
class TurnEnd {
public:
    explicit TurnEnd(std::shared_ptr<QPromise<void>> turn) : turn_(std::move(turn)) {}
    // A copy would finish the same turn when the first of the two is destroyed, while the
    // operation is still running.
    TurnEnd(const TurnEnd &) = delete;
    TurnEnd &operator=(const TurnEnd &) = delete;
    ~TurnEnd() { turn_->finish(); }

private:
    std::shared_ptr<QPromise<void>> turn_;
};

} // namespace

QCoro::Task<> KeepRunning::_waitForTurn(std::shared_ptr<QPromise<void>> mine)
{
    mine->start();
    // The swap comes before any suspension, so callers form a chain: with A running, B waits for A
    // and C waits for B. The first operation finds an invalid future and does not wait.
    QFuture<void> before = std::exchange(lastOperation_, mine->future());
    if (before.isValid() && !before.isFinished())
        co_await before;
}

// Overrides must call each other's underscore versions: a public operation awaited from inside one
// would wait for a turn that cannot end before it does.
QCoro::Task<bool> KeepRunning::installAgent()
{
    auto turn = std::make_shared<QPromise<void>>();
    co_await _waitForTurn(turn);
    const TurnEnd end(turn);
    co_return co_await _installAgent();
}

QCoro::Task<> KeepRunning::removeAgent()
{
    auto turn = std::make_shared<QPromise<void>>();
    co_await _waitForTurn(turn);
    const TurnEnd end(turn);
    co_await _removeAgent();
}

QCoro::Task<> KeepRunning::refreshAgentIfStale()
{
    auto turn = std::make_shared<QPromise<void>>();
    co_await _waitForTurn(turn);
    const TurnEnd end(turn);
    co_await _refreshAgentIfStale();
}

std::unique_ptr<KeepRunning> KeepRunning::forPlatform(const KeepRunningContext &context)
{
#ifdef Q_OS_MACOS
    return std::make_unique<LaunchdAgent>(context, makeMainAppLoginItem());
#else
    return std::make_unique<SystemdUserAgent>(context);
#endif
}
