#include "launchd_agent.h"

#include "property_list.h"
#include "system_log.h"
#include "tool_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

LaunchdAgent::LaunchdAgent(KeepRunningContext context, std::shared_ptr<LoginItem> loginItem)
    : context_(std::move(context)), loginItem_(std::move(loginItem))
{}

QString LaunchdAgent::agentFilePath() const
{
    return QDir(context_.homeFolder)
        .filePath(QStringLiteral("Library/LaunchAgents/%1.plist").arg(QLatin1String(agentLabel)));
}

QString LaunchdAgent::launchDomain() const
{
    return QStringLiteral("gui/%1").arg(context_.userId);
}

QString LaunchdAgent::serviceTarget() const
{
    return launchDomain() + QLatin1Char('/') + QLatin1String(agentLabel);
}

QVariantMap LaunchdAgent::agentDictionary(const QString &executable)
{
    return {
        {QStringLiteral("Label"), QLatin1String(agentLabel)},
        {QStringLiteral("ProgramArguments"), QVariantList{executable, QStringLiteral("--launchd-agent")}},
        {QStringLiteral("RunAtLoad"), true},
        // Restarted only after an exit that is not successful (a crash); choosing Quit is final.
        {QStringLiteral("KeepAlive"), QVariantMap{{QStringLiteral("SuccessfulExit"), false}}},
        {QStringLiteral("ThrottleInterval"), 30},
        {QStringLiteral("ProcessType"), QStringLiteral("Interactive")},
        {QStringLiteral("LimitLoadToSessionType"), QStringLiteral("Aqua")},
    };
}

bool LaunchdAgent::writeAgentPlist(const QString &executable)
{
    const auto fail = [](const QString &description) {
        systemLog(QStringLiteral("Keep Running: could not write the launch agent: ") + description);
        return false;
    };
    const QString path = agentFilePath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("could not create the folder %1").arg(folder));
    const auto xml = PropertyList::serialize(agentDictionary(executable));
    if (!xml)
        return fail(QStringLiteral("the agent could not be serialised"));
    // A temporary file and a rename: launchd never reads a half-written agent.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*xml) != xml->size() || !file.commit())
        return fail(file.errorString());
    return true;
}

QCoro::Task<bool> LaunchdAgent::runLaunchctl(QStringList arguments)
{
    const ToolRun run = co_await runTool(context_.launchctlPath, arguments, context_.toolTimeLimit);
    if (!run.started || run.timedOut) {
        systemLog(QStringLiteral("launchctl %1 failed: %2").arg(arguments.join(QLatin1Char(' ')), run.error));
        co_return false;
    }
    co_return run.succeeded();
}

bool LaunchdAgent::registerLoginItemFallback()
{
    if (!loginItem_)
        return false;
    QString error;
    if (loginItem_->registerItem(error))
        return true;
    systemLog(QStringLiteral("Keep Running fallback failed: ") + error);
    return false;
}

bool LaunchdAgent::isKeepRunningEnabled() const
{
    if (QFileInfo::exists(agentFilePath()))
        return true;
    return loginItem_ && loginItem_->isEnabled();
}

QCoro::Task<bool> LaunchdAgent::_installAgent()
{
    if (!writeAgentPlist(context_.executablePath))
        co_return registerLoginItemFallback();
    // The agent copy leaves its own job loaded: unloading it would end this very process.
    if (context_.runningAsAgent)
        co_return true;
    // Named lists: g++ 12 cannot keep a braced list's array alive across a suspension.
    const QStringList bootout{QStringLiteral("bootout"), serviceTarget()};
    const QStringList bootstrap{QStringLiteral("bootstrap"), launchDomain(), agentFilePath()};
    co_await runLaunchctl(bootout); // fails harmlessly when nothing is loaded
    _agentStart(true);
    if (!co_await runLaunchctl(bootstrap)) {
        _agentStart(false);
        systemLog(QStringLiteral("Keep Running: launchctl bootstrap failed; falling back to a login item."));
        co_return registerLoginItemFallback();
    }
    // RunAtLoad starts the agent copy now; it asks this copy to quit.
    co_return true;
}

QCoro::Task<> LaunchdAgent::_removeAgent()
{
    // The agent copy keeps its own job loaded: booting it out would end this very process, and the user
    // who unpaired would lose the window that shows the pairing screen. Without the file launchd does not
    // load the job at the next login.
    const QStringList bootout{QStringLiteral("bootout"), serviceTarget()};
    if (!context_.runningAsAgent)
        co_await runLaunchctl(bootout);
    QFile::remove(agentFilePath());
    if (loginItem_ && loginItem_->isEnabled())
        loginItem_->unregisterItem();
}

namespace {

// The program the agent file starts, or nothing when the file is unreadable or not shaped like an agent.
std::optional<QString> agentProgram(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto root = PropertyList::parse(file.readAll());
    if (!root || root->typeId() != QMetaType::QVariantMap || root->toMap().isEmpty())
        return std::nullopt;
    const QVariant arguments = root->toMap().value(QStringLiteral("ProgramArguments"));
    if (arguments.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = arguments.toList();
    if (list.isEmpty())
        return std::nullopt;
    for (const QVariant &argument : list) {
        if (argument.typeId() != QMetaType::QString)
            return std::nullopt;
    }
    return list.first().toString();
}

} // namespace

QCoro::Task<> LaunchdAgent::_refreshAgentIfStale()
{
    const QString path = agentFilePath();
    if (!QFileInfo::exists(path))
        co_return; // launch never turns Keep Running on by itself
    if (agentProgram(path) == context_.executablePath)
        co_return;
    if (context_.runningAsAgent)
        writeAgentPlist(context_.executablePath);
    else
        co_await _installAgent();
}
