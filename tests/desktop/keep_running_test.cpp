#include "fake_tool.h"

#include "platform/exec_line.h"
#include "platform/launchd_agent.h"
#include "platform/property_list.h"
#include "platform/system_log.h"
#include "platform/systemd_user_agent.h"
#include "platform/xdg_autostart.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A login item that only remembers what it was asked.
class FakeLoginItem final : public LoginItem {
public:
    bool enabled = false;
    QString failure; // registration fails with this text when set
    int registrations = 0;
    int unregistrations = 0;

    bool isEnabled() const override { return enabled; }
    bool registerItem(QString &error) override
    {
        ++registrations;
        if (!failure.isEmpty()) {
            error = failure;
            return false;
        }
        enabled = true;
        return true;
    }
    void unregisterItem() override
    {
        ++unregistrations;
        enabled = false;
    }
};

class KeepRunningTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QDir tools{temp.filePath(QStringLiteral("tools"))};
    SystemLogCapture log;

    void SetUp() override { QDir().mkpath(tools.path()); }

    KeepRunningContext context(bool agent = false, const QString &exe = QStringLiteral("/opt/QuillBeam Bridge/bin/quillbeam_bridge"))
    {
        KeepRunningContext c;
        c.homeFolder = temp.filePath(QStringLiteral("home"));
        c.configFolder = temp.filePath(QStringLiteral("home/.config"));
        c.executablePath = exe;
        c.runningAsAgent = agent;
        c.userId = 501;
        c.launchctlPath = tools.filePath(QStringLiteral("launchctl"));
        c.systemctlPath = tools.filePath(QStringLiteral("systemctl"));
        return c;
    }
};

// ---- launchd ----

using LaunchdAgentTest = KeepRunningTest;

TEST_F(LaunchdAgentTest, TurningOnWritesTheSevenKeysThenBootsOutAndBootstrapsTheAgent)
{
    FakeTool launchctl(tools, QStringLiteral("launchctl"));
    LaunchdAgent agent(context(), nullptr);

    EXPECT_TRUE(agent.installAgent());

    const auto root = PropertyList::parse(readFile(agent.agentFilePath()));
    ASSERT_TRUE(root.has_value());
    const QVariantMap expected{
        {"Label", "com.quillbeam.bridge.agent"},
        {"ProgramArguments", QVariantList{"/opt/QuillBeam Bridge/bin/quillbeam_bridge", "--launchd-agent"}},
        {"RunAtLoad", true},
        {"KeepAlive", QVariantMap{{"SuccessfulExit", false}}},
        {"ThrottleInterval", qint64(30)},
        {"ProcessType", "Interactive"},
        {"LimitLoadToSessionType", "Aqua"},
    };
    EXPECT_EQ(root->toMap(), expected);
    EXPECT_TRUE(agent.agentFilePath().endsWith(QStringLiteral("home/Library/LaunchAgents/com.quillbeam.bridge.agent.plist")));
    EXPECT_EQ(launchctl.calls(), (QStringList{"bootout gui/501/com.quillbeam.bridge.agent",
                                              "bootstrap gui/501 " + agent.agentFilePath()}));
    EXPECT_TRUE(agent.isKeepRunningEnabled());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(LaunchdAgentTest, TheAgentCopyRewritesTheFileWithoutRunningTheTool)
{
    FakeTool launchctl(tools, QStringLiteral("launchctl"));
    LaunchdAgent agent(context(/*agent=*/true), nullptr);

    EXPECT_TRUE(agent.installAgent());
    EXPECT_TRUE(QFile::exists(agent.agentFilePath()));
    EXPECT_TRUE(launchctl.calls().isEmpty());
}

TEST_F(LaunchdAgentTest, FailuresFallBackToTheLoginItemWithTheirLogLines)
{
    struct Case {
        const char *name;
        QStringList failingCalls;   // launchctl fails for these
        bool toolMissing;
        bool folderUnwritable;
        bool haveLoginItem;
        QString loginItemFailure;
        bool expectedResult;
        QStringList expectedLog;
    };
    const QString bootstrapFailed = QStringLiteral("Keep Running: launchctl bootstrap failed; falling back to a login item.");
    const Case cases[] = {
        {"bootout fails: ignored", {"bootout"}, false, false, true, {}, true, {}},
        {"bootstrap fails: login item", {"bootstrap"}, false, false, true, {}, true, {bootstrapFailed}},
        {"bootstrap and login item fail", {"bootstrap"}, false, false, true, "not allowed", false,
         {bootstrapFailed, "Keep Running fallback failed: not allowed"}},
        {"bootstrap fails, no login item (macOS 12)", {"bootstrap"}, false, false, false, {}, false, {bootstrapFailed}},
        {"the tool cannot start", {}, true, false, true, {}, true, {}},
        {"unwritable folder, no login item", {}, false, true, false, {}, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        KeepRunningContext ctx = context();
        ctx.homeFolder = home.path();
        if (c.toolMissing)
            ctx.launchctlPath = home.filePath(QStringLiteral("no-such-launchctl"));
        if (c.folderUnwritable)
            writeFile(home.filePath(QStringLiteral("Library")), "a file where the folder should be");
        FakeTool launchctl(tools, QStringLiteral("launchctl"), c.failingCalls);
        auto loginItem = std::make_shared<FakeLoginItem>();
        loginItem->failure = c.loginItemFailure;
        LaunchdAgent agent(ctx, c.haveLoginItem ? loginItem : nullptr);
        log.clear();

        EXPECT_EQ(agent.installAgent(), c.expectedResult);

        QStringList lines = log.lines();
        if (c.toolMissing) {
            ASSERT_EQ(lines.size(), 3);
            EXPECT_TRUE(lines[0].startsWith("launchctl bootout gui/501/com.quillbeam.bridge.agent failed: ")) << lines[0].toStdString();
            EXPECT_TRUE(lines[1].startsWith("launchctl bootstrap gui/501 " + agent.agentFilePath() + " failed: "));
            EXPECT_EQ(lines[2], bootstrapFailed);
        } else if (c.folderUnwritable) {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].startsWith("Keep Running: could not write the launch agent: ")) << lines[0].toStdString();
            EXPECT_TRUE(launchctl.calls().isEmpty());
        } else {
            EXPECT_EQ(lines, c.expectedLog);
        }
        launchctl.clearCalls();
    }
}

TEST_F(LaunchdAgentTest, StaleAgentFilesAreRepairedAtLaunch)
{
    const QString exe = context().executablePath;
    const auto agentFile = [&](const QString &program, bool extraKeys) {
        QVariantMap dictionary = LaunchdAgent::agentDictionary(program);
        if (extraKeys) {
            dictionary.insert("ThrottleInterval", 5);
            dictionary.insert("StandardOutPath", "/tmp/edited-by-hand.log");
        }
        return *PropertyList::serialize(dictionary);
    };
    struct Case {
        const char *name;
        QByteArray contents;
        bool agent;
        bool expectRewritten;
        QStringList expectedCalls;
    };
    const QString service = QStringLiteral("bootout gui/501/com.quillbeam.bridge.agent");
    const Case cases[] = {
        {"current path", agentFile(exe, false), false, false, {}},
        {"current path, other keys edited by hand", agentFile(exe, true), false, false, {}},
        {"moved program", agentFile("/Applications/Old/quillbeam_bridge", false), false, true, {service, "bootstrap"}},
        {"moved program, agent copy", agentFile("/Applications/Old/quillbeam_bridge", false), true, true, {}},
        {"not a property list", "this is not XML", false, true, {service, "bootstrap"}},
        {"root is an array", *PropertyList::serialize(QVariantList{exe}), false, true, {service, "bootstrap"}},
        {"empty dictionary", *PropertyList::serialize(QVariantMap{}), false, true, {service, "bootstrap"}},
        {"arguments not texts", *PropertyList::serialize(QVariantMap{{"ProgramArguments", QVariantList{1, 2}}}), false,
         true, {service, "bootstrap"}},
        {"empty arguments", *PropertyList::serialize(QVariantMap{{"ProgramArguments", QVariantList{}}}), false, true,
         {service, "bootstrap"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTool launchctl(tools, QStringLiteral("launchctl"));
        launchctl.clearCalls();
        LaunchdAgent agent(context(c.agent), nullptr);
        writeFile(agent.agentFilePath(), c.contents);

        agent.refreshAgentIfStale();

        const QByteArray after = readFile(agent.agentFilePath());
        if (c.expectRewritten)
            EXPECT_EQ(after, *PropertyList::serialize(LaunchdAgent::agentDictionary(exe)));
        else
            EXPECT_EQ(after, c.contents);
        QStringList verbs;
        for (const QString &call : launchctl.calls())
            verbs << (call.startsWith("bootstrap") ? QStringLiteral("bootstrap") : call);
        EXPECT_EQ(verbs, c.expectedCalls);
    }
}

TEST_F(LaunchdAgentTest, LaunchNeverTurnsKeepRunningOnByItself)
{
    FakeTool launchctl(tools, QStringLiteral("launchctl"));
    LaunchdAgent agent(context(), nullptr);
    agent.refreshAgentIfStale();
    EXPECT_FALSE(QFile::exists(agent.agentFilePath()));
    EXPECT_TRUE(launchctl.calls().isEmpty());
}

TEST_F(LaunchdAgentTest, TurningOffRemovesTheAgentAndTheLoginItem)
{
    FakeTool launchctl(tools, QStringLiteral("launchctl"), {"bootout"});
    auto loginItem = std::make_shared<FakeLoginItem>();
    LaunchdAgent agent(context(), loginItem);

    // Nothing installed: succeeds silently and stays off.
    agent.removeAgent();
    EXPECT_FALSE(agent.isKeepRunningEnabled());
    EXPECT_EQ(loginItem->unregistrations, 0);

    // Only the login item (the agent could not be written earlier): shown as on, then removed.
    loginItem->enabled = true;
    EXPECT_TRUE(agent.isKeepRunningEnabled());
    agent.removeAgent();
    EXPECT_EQ(loginItem->unregistrations, 1);
    EXPECT_FALSE(agent.isKeepRunningEnabled());

    ASSERT_TRUE(agent.installAgent());
    launchctl.clearCalls();
    agent.removeAgent();
    EXPECT_EQ(launchctl.calls(), QStringList{"bootout gui/501/com.quillbeam.bridge.agent"});
    EXPECT_FALSE(QFile::exists(agent.agentFilePath()));
    EXPECT_TRUE(log.lines().isEmpty());
}

// ---- systemd and the XDG autostart entry ----

using SystemdUserAgentTest = KeepRunningTest;

TEST_F(SystemdUserAgentTest, TurningOnWritesTheUnitAndEnablesItNow)
{
    FakeTool systemctl(tools, QStringLiteral("systemctl"));
    auto autostart = std::make_shared<XdgAutostart>(context().configFolder, context().executablePath);
    SystemdUserAgent agent(context(), autostart);

    EXPECT_TRUE(agent.installAgent());

    EXPECT_TRUE(agent.unitFilePath().endsWith("home/.config/systemd/user/quillbeam-bridge-agent.service"));
    const QString unit = QString::fromUtf8(readFile(agent.unitFilePath()));
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "ExecStart"),
              QStringLiteral("\"/opt/QuillBeam Bridge/bin/quillbeam_bridge\" \"--launchd-agent\""));
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "Restart"), QStringLiteral("on-failure"));
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "RestartSec"), QStringLiteral("30"));
    EXPECT_EQ(ExecLine::iniValue(unit, "Unit", "PartOf"), QStringLiteral("graphical-session.target"));
    EXPECT_EQ(ExecLine::iniValue(unit, "Install", "WantedBy"), QStringLiteral("graphical-session.target"));
    EXPECT_EQ(systemctl.calls(), (QStringList{"--user daemon-reload", "--user enable --now quillbeam-bridge-agent.service"}));
    EXPECT_TRUE(agent.isKeepRunningEnabled());
    EXPECT_FALSE(QFile::exists(autostart->entryPath()));
}

TEST_F(SystemdUserAgentTest, WithoutASystemdUserInstanceTheAutostartEntryStandsIn)
{
    for (const QString &failing : {QStringLiteral("daemon-reload"), QStringLiteral("enable")}) {
        SCOPED_TRACE(failing.toStdString());
        QTemporaryDir home;
        KeepRunningContext ctx = context();
        ctx.configFolder = home.filePath(QStringLiteral(".config"));
        FakeTool systemctl(tools, QStringLiteral("systemctl"), {failing});
        auto autostart = std::make_shared<XdgAutostart>(ctx.configFolder, ctx.executablePath);
        SystemdUserAgent agent(ctx, autostart);
        log.clear();

        EXPECT_TRUE(agent.installAgent());

        EXPECT_EQ(log.lines(), QStringList{"Keep Running: systemctl --user enable failed; falling back to an autostart entry."});
        EXPECT_FALSE(QFile::exists(agent.unitFilePath()));
        const QString entry = QString::fromUtf8(readFile(autostart->entryPath()));
        EXPECT_TRUE(autostart->entryPath().endsWith(".config/autostart/com.quillbeam.quillbeamBridge.desktop"));
        EXPECT_EQ(ExecLine::iniValue(entry, "Desktop Entry", "Exec"),
                  QStringLiteral("\"/opt/QuillBeam Bridge/bin/quillbeam_bridge\" \"--launchd-agent\""));
        EXPECT_TRUE(agent.isKeepRunningEnabled());

        // Turning off removes the entry; systemctl is not asked about a unit that was never written.
        systemctl.clearCalls();
        agent.removeAgent();
        EXPECT_FALSE(QFile::exists(autostart->entryPath()));
        EXPECT_FALSE(agent.isKeepRunningEnabled());
        EXPECT_TRUE(systemctl.calls().isEmpty());
        systemctl.clearCalls();
    }
}

TEST_F(SystemdUserAgentTest, TheAgentCopyOnlyReloadsAndNeverStopsItself)
{
    FakeTool systemctl(tools, QStringLiteral("systemctl"));
    SystemdUserAgent agent(context(/*agent=*/true), nullptr);

    EXPECT_TRUE(agent.installAgent());
    EXPECT_EQ(systemctl.calls(), QStringList{"--user daemon-reload"});

    systemctl.clearCalls();
    agent.removeAgent();
    EXPECT_EQ(systemctl.calls(), (QStringList{"--user disable quillbeam-bridge-agent.service", "--user daemon-reload"}));
    EXPECT_FALSE(agent.isKeepRunningEnabled());

    SystemdUserAgent handStarted(context(), nullptr);
    ASSERT_TRUE(handStarted.installAgent());
    systemctl.clearCalls();
    handStarted.removeAgent();
    EXPECT_EQ(systemctl.calls(), (QStringList{"--user disable --now quillbeam-bridge-agent.service", "--user daemon-reload"}));
}

TEST_F(SystemdUserAgentTest, StaleUnitsAndEntriesAreRepairedAtLaunch)
{
    const QString exe = context().executablePath;
    struct Case {
        const char *name;
        QString unit; // empty: no unit file
        QString entry; // empty: no autostart entry
        bool agent;
        bool expectUnitRewritten;
        bool expectEntryRewritten;
        QStringList expectedCalls;
    };
    const QString current = SystemdUserAgent::unitText(exe);
    QString editedByHand = current;
    editedByHand.replace("RestartSec=30", "RestartSec=5\nEnvironment=QT_SCALE_FACTOR=2");
    const QString moved = SystemdUserAgent::unitText("/usr/local/old/quillbeam_bridge");
    const QString enable = QStringLiteral("--user enable --now quillbeam-bridge-agent.service");
    const Case cases[] = {
        {"current unit", current, {}, false, false, false, {}},
        {"current unit, other keys edited by hand", editedByHand, {}, false, false, false, {}},
        {"moved program", moved, {}, false, true, false, {"--user daemon-reload", enable}},
        {"moved program, agent copy", moved, {}, true, true, false, {"--user daemon-reload"}},
        {"ExecStart edited by hand", QString(current).replace("\"--launchd-agent\"", "").replace(exe, "/bin/true"), {},
         false, true, false, {"--user daemon-reload", enable}},
        {"no ExecStart", "[Service]\nRestart=always\n", {}, false, true, false, {"--user daemon-reload", enable}},
        {"unterminated quote", "[Service]\nExecStart=\"/opt/QuillBeam Bridge\n", {}, false, true, false,
         {"--user daemon-reload", enable}},
        {"moved program's autostart entry", {}, XdgAutostart::entryText("/usr/local/old/quillbeam_bridge"), false,
         false, true, {}},
        {"current autostart entry", {}, XdgAutostart::entryText(exe), false, false, false, {}},
        {"autostart entry switched off by the user", {},
         XdgAutostart::entryText("/usr/local/old/quillbeam_bridge") + "Hidden=true\n", false, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        KeepRunningContext ctx = context(c.agent);
        ctx.configFolder = home.path();
        FakeTool systemctl(tools, QStringLiteral("systemctl"));
        systemctl.clearCalls();
        auto autostart = std::make_shared<XdgAutostart>(ctx.configFolder, exe);
        SystemdUserAgent agent(ctx, autostart);
        if (!c.unit.isEmpty())
            writeFile(agent.unitFilePath(), c.unit.toUtf8());
        if (!c.entry.isEmpty())
            writeFile(autostart->entryPath(), c.entry.toUtf8());

        agent.refreshAgentIfStale();

        if (!c.unit.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(readFile(agent.unitFilePath())), c.expectUnitRewritten ? current : c.unit);
        }
        if (!c.entry.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(readFile(autostart->entryPath())),
                      c.expectEntryRewritten ? XdgAutostart::entryText(exe) : c.entry);
        }
        EXPECT_EQ(systemctl.calls(), c.expectedCalls);
    }
}

// ---- command lines ----

TEST(ExecLine, ProgramPathsSurviveQuotingInBothFormats)
{
    const QString paths[] = {
        "/usr/bin/quillbeam_bridge",
        "/opt/QuillBeam Bridge/bin/quillbeam_bridge",
        "/home/x/we\"ird\\dir/100%/$HOME/`date`/quillbeam_bridge",
        "/home/x/Ünïcødé/quillbeam_bridge",
    };
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        const auto unit = ExecLine::systemdCommand({path, "--launchd-agent"});
        ASSERT_TRUE(unit.has_value());
        EXPECT_EQ(ExecLine::systemdProgram(*unit), path);
        const auto entry = ExecLine::desktopEntryCommand({path, "--launchd-agent"});
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(ExecLine::desktopEntryProgram(*entry), path);
    }
    EXPECT_EQ(ExecLine::systemdProgram("-/usr/bin/quillbeam_bridge --launchd-agent"), QStringLiteral("/usr/bin/quillbeam_bridge"));
    // Neither format can carry a line break: such a path is refused, never written half.
    EXPECT_FALSE(ExecLine::systemdCommand({"/tmp/a\nExecStartPre=/bin/rm"}).has_value());
    EXPECT_FALSE(ExecLine::desktopEntryCommand({"/tmp/a\nExec=/bin/rm"}).has_value());
    EXPECT_TRUE(SystemdUserAgent::unitText("/tmp/a\n[Service]").isEmpty());
}

TEST(PropertyList, ReadsWhatItWritesAndRefusesAnythingElse)
{
    const QVariantMap value{{"a", QVariantList{"x", qint64(3), true, false}}, {"b", QVariantMap{{"c", "d & <e>"}}}};
    const auto xml = PropertyList::serialize(value);
    ASSERT_TRUE(xml.has_value());
    EXPECT_TRUE(xml->contains("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""));
    EXPECT_EQ(PropertyList::parse(*xml), QVariant(value));

    QByteArray deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 10000; ++i)
        deep += "<array>";
    for (const QByteArray &bad : {QByteArray("<plist><dict><key>a</key></dict></plist>"),
                                  QByteArray("<plist><dict><string>no key</string></dict></plist>"),
                                  QByteArray("<plist><date>2020</date></plist>"),
                                  QByteArray("<plist><integer>ten</integer></plist>"), QByteArray(""), deep}) {
        EXPECT_FALSE(PropertyList::parse(bad).has_value()) << bad.left(60).toStdString();
    }
}

} // namespace
