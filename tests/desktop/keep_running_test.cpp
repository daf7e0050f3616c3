/*
 * Checks how Keep Running is turned on, turned off and repaired at launch, on launchd and on
 * systemd with its autostart fallback. Agents work on temporary folders and run shell scripts in
 * place of launchctl and systemctl, so a test can compare the files written, the commands issued
 * in order, and the captured log lines. Much turns on whether the process is itself the agent
 * copy, which must not stop its own job. The last tests cover the command line quoting and the
 * property list format that the agents' files rely on.
 */
#include "fake_tool.h"

#include "platform/exec_line.h"
#include "platform/exit_status.h"
#include "platform/launchd_agent.h"
#include "platform/property_list.h"
#include "platform/system_log.h"
#include "platform/systemd_user_agent.h"
#include "platform/xdg_autostart.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace {

// Runs a Keep Running operation to its end; its tools run as real processes meanwhile.
template<typename T>
T done(QCoro::Task<T> task)
{
    // T may be void, since a template may return a void expression; one helper therefore serves
    // both installAgent() and removeAgent(). The task is moved because a QCoro task cannot be
    // copied.
    return QCoro::waitFor(std::move(task));
}

// A missing file and an empty one both read as an empty array. The table tests use this to expect
// "no file" as an empty text, so check QFile::exists() where the difference matters.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders and replaces what the file held before. The ASSERT leaves only this
// helper, not the calling test, which then goes on with a recorded failure.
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
    // Public so that a test can set the state directly, as if the item had been registered in an
    // earlier run.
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
    // The order of these members matters: tools takes its path from temp, so temp must be
    // constructed first.
    QTemporaryDir temp;
    QDir tools{temp.filePath(QStringLiteral("tools"))};
    SystemLogCapture log;

    void SetUp() override { QDir().mkpath(tools.path()); }

    // Describes a machine that lives inside the temporary folder. The default program path
    // contains a space on purpose, so that each file and command built from it also exercises the
    // quoting. The session variables are left at their default; a test that wants them imported
    // sets them itself.
    KeepRunningContext context(bool agent = false,
                               const QString &exe = QStringLiteral("/opt/QuillBeam Bridge/bin/quillbeam_bridge"))
    {
        KeepRunningContext c;
        c.homeFolder = temp.filePath(QStringLiteral("home"));
        c.configFolder = temp.filePath(QStringLiteral("home/.config"));
        c.executablePath = exe;
        c.runningAsAgent = agent;
        // Shows up in the launchd domain, so the expected calls read gui/501.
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
    std::vector<bool> agentStarts;
    agent.onAgentStart = [&](bool starting) {
        agentStarts.push_back(starting);
        // One recorded call at this moment proves the order: bootout has already run and bootstrap
        // has not. Announcing the start any later would let the new copy come up before the hook
        // was called.
        EXPECT_EQ(launchctl.calls().size(), 1) << "between bootout and bootstrap";
    };

    EXPECT_TRUE(done(agent.installAgent()));
    EXPECT_EQ(agentStarts, std::vector<bool>{true});

    const auto root = PropertyList::parse(readFile(agent.agentFilePath()));
    ASSERT_TRUE(root.has_value());
    // The whole dictionary is compared, so an added, dropped or changed key fails the test.
    // SuccessfulExit set to false makes launchd restart the program after a failed exit but not
    // after a clean quit, and ThrottleInterval spaces those restarts 30 seconds apart.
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
    EXPECT_TRUE(
        agent.agentFilePath().endsWith(QStringLiteral("home/Library/LaunchAgents/com.quillbeam.bridge.agent.plist")));
    // The old job is booted out even on a first install. Bootstrapping a label that is already
    // loaded fails, so the bootout clears the way, and its own failure is ignored when nothing was
    // loaded.
    EXPECT_EQ(launchctl.calls(), (QStringList{"bootout gui/501/com.quillbeam.bridge.agent",
                                              "bootstrap gui/501 " + agent.agentFilePath()}));
    EXPECT_TRUE(agent.isKeepRunningEnabled());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(LaunchdAgentTest, TheAgentCopyNeverUnloadsItsOwnJob)
{
    FakeTool launchctl(tools, QStringLiteral("launchctl"));
    LaunchdAgent agent(context(/*agent=*/true), nullptr);

    // Turning on rewrites the file only.
    EXPECT_TRUE(done(agent.installAgent()));
    EXPECT_TRUE(QFile::exists(agent.agentFilePath()));
    EXPECT_TRUE(launchctl.calls().isEmpty());

    // Unpairing in the agent copy: booting out its own job would end the process that must now show the
    // pairing screen. The file goes, so launchd does not start it at the next login.
    done(agent.removeAgent());
    EXPECT_FALSE(QFile::exists(agent.agentFilePath()));
    EXPECT_FALSE(agent.isKeepRunningEnabled());
    EXPECT_TRUE(launchctl.calls().isEmpty());

    // A copy started by hand still unloads the job it turns off.
    LaunchdAgent handStarted(context(), nullptr);
    ASSERT_TRUE(done(handStarted.installAgent()));
    launchctl.clearCalls();
    done(handStarted.removeAgent());
    EXPECT_EQ(launchctl.calls(), QStringList{"bootout gui/501/com.quillbeam.bridge.agent"});
}

TEST_F(LaunchdAgentTest, FailuresFallBackToTheLoginItemWithTheirLogLines)
{
    // Each row picks what goes wrong and states the result and the log that must follow. The
    // result is true when either the launch agent or the login item could be set up: "bootstrap
    // fails: login item" gives true with one log line, and the same failure with a login item that
    // refuses gives false with two.
    struct Case {
        const char *name;
        QStringList failingCalls; // launchctl fails for these
        bool toolMissing;
        bool folderUnwritable;
        bool haveLoginItem;
        QString loginItemFailure;
        bool expectedResult;
        QStringList expectedLog;
    };
    const QString bootstrapFailed =
        QStringLiteral("Keep Running: launchctl bootstrap failed; falling back to a login item.");
    const Case cases[] = {
        {"bootout fails: ignored", {"bootout"}, false, false, true, {}, true, {}},
        {"bootstrap fails: login item", {"bootstrap"}, false, false, true, {}, true, {bootstrapFailed}},
        {"bootstrap and login item fail",
         {"bootstrap"},
         false,
         false,
         true,
         "not allowed",
         false,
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
        // This path does not exist, so the process cannot even start. That is a different failure
        // from a tool that runs and exits with 1, and it adds a log line of its own for each call.
        if (c.toolMissing)
            ctx.launchctlPath = home.filePath(QStringLiteral("no-such-launchctl"));
        // A plain file named Library stops the LaunchAgents folder from being created below it.
        // Unlike a permission change, this also works when the tests run as root.
        if (c.folderUnwritable)
            writeFile(home.filePath(QStringLiteral("Library")), "a file where the folder should be");
        FakeTool launchctl(tools, QStringLiteral("launchctl"), c.failingCalls);
        auto loginItem = std::make_shared<FakeLoginItem>();
        loginItem->failure = c.loginItemFailure;
        // The null pointer stands for a system without login items, where a failed bootstrap has
        // nothing to fall back to.
        LaunchdAgent agent(ctx, c.haveLoginItem ? loginItem : nullptr);
        // The capture belongs to the fixture and spans all rows, so lines from the previous row
        // must go before the next install.
        log.clear();

        EXPECT_EQ(done(agent.installAgent()), c.expectedResult);

        QStringList lines = log.lines();
        // These two rows are checked by prefix because the end of the line is the system's own
        // error text, which varies. Their expectedLog is left empty in the table and is not
        // compared.
        if (c.toolMissing) {
            ASSERT_EQ(lines.size(), 3);
            EXPECT_TRUE(lines[0].startsWith("launchctl bootout gui/501/com.quillbeam.bridge.agent failed: "))
                << lines[0].toStdString();
            EXPECT_TRUE(lines[1].startsWith("launchctl bootstrap gui/501 " + agent.agentFilePath() + " failed: "));
            EXPECT_EQ(lines[2], bootstrapFailed);
        } else if (c.folderUnwritable) {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].startsWith("Keep Running: could not write the launch agent: "))
                << lines[0].toStdString();
            // Without an agent file there is nothing to load, so launchctl must not be called at
            // all, not even for the bootout.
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
    // Builds the bytes of an agent file for any program path. With extraKeys it imitates an edit
    // by hand: insert() replaces the existing ThrottleInterval of 30 with 5 and adds a key the
    // agent does not write itself.
    const auto agentFile = [&](const QString &program, bool extraKeys) {
        QVariantMap dictionary = LaunchdAgent::agentDictionary(program);
        if (extraKeys) {
            dictionary.insert("ThrottleInterval", 5);
            dictionary.insert("StandardOutPath", "/tmp/edited-by-hand.log");
        }
        return *PropertyList::serialize(dictionary);
    };
    // Staleness is judged by the program path alone. A file that names the current program stays
    // as it is, byte for byte, even with edited keys; one that names another program, or from
    // which no program can be read, is written anew. Only a copy started by hand reloads the job
    // afterwards, so the agent copy's row expects a rewrite and no calls.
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
        {"arguments not texts",
         *PropertyList::serialize(QVariantMap{{"ProgramArguments", QVariantList{1, 2}}}),
         false,
         true,
         {service, "bootstrap"}},
        {"empty arguments",
         *PropertyList::serialize(QVariantMap{{"ProgramArguments", QVariantList{}}}),
         false,
         true,
         {service, "bootstrap"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTool launchctl(tools, QStringLiteral("launchctl"));
        // Creating the FakeTool rewrites the script but keeps its call log, which lies in the
        // folder shared by all rows. Without this, a row would also see the calls of the one
        // before.
        launchctl.clearCalls();
        LaunchdAgent agent(context(c.agent), nullptr);
        // Written at the path the agent itself reports, so the test follows a change of the file's
        // location. Each row replaces the file left by the previous one.
        writeFile(agent.agentFilePath(), c.contents);

        done(agent.refreshAgentIfStale());

        const QByteArray after = readFile(agent.agentFilePath());
        if (c.expectRewritten)
            EXPECT_EQ(after, *PropertyList::serialize(LaunchdAgent::agentDictionary(exe)));
        else
            EXPECT_EQ(after, c.contents);
        // The bootstrap call ends with the agent file's path, which lies in a temporary folder and
        // is not known when the table is built. Such a call is cut down to its verb, while bootout
        // is compared in full.
        QStringList verbs;
        for (const QString &call : launchctl.calls())
            verbs << (call.startsWith("bootstrap") ? QStringLiteral("bootstrap") : call);
        EXPECT_EQ(verbs, c.expectedCalls);
    }
}

// Repair only applies to a file that exists. With none, the user has not turned the feature on,
// and a launch must not do it for them.
TEST_F(LaunchdAgentTest, LaunchNeverTurnsKeepRunningOnByItself)
{
    FakeTool launchctl(tools, QStringLiteral("launchctl"));
    LaunchdAgent agent(context(), nullptr);
    done(agent.refreshAgentIfStale());
    EXPECT_FALSE(QFile::exists(agent.agentFilePath()));
    EXPECT_TRUE(launchctl.calls().isEmpty());
}

TEST_F(LaunchdAgentTest, TurningOffRemovesTheAgentAndTheLoginItem)
{
    // The bootout fails throughout this test. Turning off must still remove the file and report
    // nothing, because a job that was not loaded is already in the wanted state.
    FakeTool launchctl(tools, QStringLiteral("launchctl"), {"bootout"});
    auto loginItem = std::make_shared<FakeLoginItem>();
    LaunchdAgent agent(context(), loginItem);

    // Nothing installed: succeeds silently and stays off.
    done(agent.removeAgent());
    EXPECT_FALSE(agent.isKeepRunningEnabled());
    // Unregistering is skipped while the login item is off, so the count stays at 0 here and
    // reaches 1 only after the item was on.
    EXPECT_EQ(loginItem->unregistrations, 0);

    // Only the login item (the agent could not be written earlier): shown as on, then removed.
    loginItem->enabled = true;
    EXPECT_TRUE(agent.isKeepRunningEnabled());
    done(agent.removeAgent());
    EXPECT_EQ(loginItem->unregistrations, 1);
    EXPECT_FALSE(agent.isKeepRunningEnabled());

    ASSERT_TRUE(done(agent.installAgent()));
    // Drops the bootout and bootstrap of the install, so that what remains was issued by the
    // removal.
    launchctl.clearCalls();
    done(agent.removeAgent());
    EXPECT_EQ(launchctl.calls(), QStringList{"bootout gui/501/com.quillbeam.bridge.agent"});
    EXPECT_FALSE(QFile::exists(agent.agentFilePath()));
    EXPECT_TRUE(log.lines().isEmpty());
}

// ---- systemd and the XDG autostart entry ----

using SystemdUserAgentTest = KeepRunningTest;

TEST_F(SystemdUserAgentTest, TurningOnWritesTheUnitAndItsStarterAndEnablesItNow)
{
    FakeTool systemctl(tools, QStringLiteral("systemctl"));
    KeepRunningContext ctx = context();
    // Only the variables listed here are passed to import-environment. With none listed the call
    // is left out, as the tests that use the plain context show.
    ctx.sessionVariables = {"DISPLAY", "XAUTHORITY"};
    SystemdUserAgent agent(ctx);
    std::vector<bool> agentStarts;
    agent.onAgentStart = [&](bool starting) {
        agentStarts.push_back(starting);
        // The two earlier calls are daemon-reload and import-environment. The announcement must
        // come before "enable --now", since that command already starts the other copy.
        EXPECT_EQ(systemctl.calls().size(), 2) << "before enable --now";
    };

    EXPECT_TRUE(done(agent.installAgent()));

    EXPECT_TRUE(agent.unitFilePath().endsWith("config/systemd/user/quillbeam-bridge-agent.service"));
    const QString unit = QString::fromUtf8(readFile(agent.unitFilePath()));
    // Both words are quoted, because the space in "QuillBeam Bridge" would otherwise end the
    // program path early and make "Bridge/bin/quillbeam_bridge" an argument.
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "ExecStart"),
              QStringLiteral("\"/opt/QuillBeam Bridge/bin/quillbeam_bridge\" \"--launchd-agent\""));
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "Restart"), QStringLiteral("on-failure"));
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "RestartSec"), QStringLiteral("30"));
    // Without a display (the session ended) the application exits with this status, and stays down.
    EXPECT_EQ(ExecLine::iniValue(unit, "Service", "RestartPreventExitStatus"), QString::number(exitStatusNoDisplay));
    EXPECT_EQ(ExecLine::iniValue(unit, "Unit", "PartOf"), QStringLiteral("graphical-session.target"));
    EXPECT_EQ(ExecLine::iniValue(unit, "Install", "WantedBy"), QStringLiteral("graphical-session.target"));
    // The user manager gets the display before it starts the agent copy.
    EXPECT_EQ(systemctl.calls(), (QStringList{"--user daemon-reload", "--user import-environment DISPLAY XAUTHORITY",
                                              "--user enable --now quillbeam-bridge-agent.service"}));
    EXPECT_EQ(agentStarts, std::vector<bool>{true});
    EXPECT_TRUE(agent.isKeepRunningEnabled());

    // Sessions that never reach the graphical target start the unit from the autostart entry.
    EXPECT_TRUE(agent.autostartEntryPath().endsWith("config/autostart/com.quillbeam.quillbeamBridge.desktop"));
    const QString entry = QString::fromUtf8(readFile(agent.autostartEntryPath()));
    EXPECT_EQ(ExecLine::iniValue(entry, "Desktop Entry", "Exec"),
              ExecLine::desktopEntryCommand(SystemdUserAgent::unitStarterCommand()));
    // The last word is a shell script, so it is compared as one text. It imports the display
    // variables first and then replaces the shell with the start command, since a unit started
    // without them could not reach the display.
    EXPECT_EQ(SystemdUserAgent::unitStarterCommand().last(),
              "systemctl --user import-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP "
              "XDG_SESSION_TYPE; exec systemctl --user start quillbeam-bridge-agent.service");
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(SystemdUserAgentTest, WithoutASystemdUserInstanceTheAutostartEntryStartsTheProgram)
{
    // The two failures strike at different points but end the same way. A failing daemon-reload
    // stops the install before any start is announced, giving no entries in agentStarts; a failing
    // enable comes after the announcement, giving true and then false.
    for (const QString &failing : {QStringLiteral("daemon-reload"), QStringLiteral("enable")}) {
        SCOPED_TRACE(failing.toStdString());
        QTemporaryDir home;
        KeepRunningContext ctx = context();
        ctx.configFolder = home.filePath(QStringLiteral(".config"));
        FakeTool systemctl(tools, QStringLiteral("systemctl"), {failing});
        SystemdUserAgent agent(ctx);
        std::vector<bool> agentStarts;
        agent.onAgentStart = [&](bool starting) { agentStarts.push_back(starting); };
        log.clear();

        EXPECT_TRUE(done(agent.installAgent()));

        EXPECT_EQ(log.lines(),
                  QStringList{"Keep Running: systemctl --user enable failed; falling back to an autostart entry."});
        // The unit must not stay behind next to the fallback entry, or a later login with a
        // working user manager could start the program from both.
        EXPECT_FALSE(QFile::exists(agent.unitFilePath()));
        const QString entry = QString::fromUtf8(readFile(agent.autostartEntryPath()));
        // The entry now runs the program itself, not the systemctl starter that goes with a
        // working unit.
        EXPECT_EQ(ExecLine::iniValue(entry, "Desktop Entry", "Exec"),
                  QStringLiteral("\"/opt/QuillBeam Bridge/bin/quillbeam_bridge\" \"--launchd-agent\""));
        EXPECT_TRUE(agent.isKeepRunningEnabled());
        // A start that was announced and failed is taken back.
        EXPECT_EQ(agentStarts, failing == "enable" ? (std::vector<bool>{true, false}) : std::vector<bool>{});

        // Turning off removes the entry; systemctl is not asked about a unit that was never written.
        systemctl.clearCalls();
        done(agent.removeAgent());
        EXPECT_FALSE(QFile::exists(agent.autostartEntryPath()));
        EXPECT_FALSE(agent.isKeepRunningEnabled());
        EXPECT_TRUE(systemctl.calls().isEmpty());
        systemctl.clearCalls();
    }
}

TEST_F(SystemdUserAgentTest, TheAgentCopyTurnsKeepRunningOffAndOnAgainWithoutStoppingItself)
{
    FakeTool systemctl(tools, QStringLiteral("systemctl"));
    SystemdUserAgent agent(context(/*agent=*/true));
    bool announced = false;
    agent.onAgentStart = [&](bool) { announced = true; };
    // Without --now the unit is only marked for the next login. The agent copy is already running,
    // so starting the unit again is not wanted.
    const QString enable = QStringLiteral("--user enable quillbeam-bridge-agent.service");

    EXPECT_TRUE(done(agent.installAgent()));
    EXPECT_EQ(systemctl.calls(), (QStringList{"--user daemon-reload", enable}));

    // Unpair, then pair again (or off, then on): the unit is disabled, then enabled again, never stopped.
    systemctl.clearCalls();
    done(agent.removeAgent());
    EXPECT_FALSE(agent.isKeepRunningEnabled());
    EXPECT_FALSE(QFile::exists(agent.autostartEntryPath()));
    EXPECT_TRUE(done(agent.installAgent()));
    // The first two calls belong to the removal and the last two to the install. The removal uses
    // disable without --now, because --now would stop the very process that is running the
    // operation.
    EXPECT_EQ(systemctl.calls(), (QStringList{"--user disable quillbeam-bridge-agent.service", "--user daemon-reload",
                                              "--user daemon-reload", enable}));
    EXPECT_TRUE(agent.isKeepRunningEnabled());
    EXPECT_TRUE(QFile::exists(agent.autostartEntryPath()));
    EXPECT_FALSE(announced) << "the agent copy starts no other copy";

    // Its starter switched off in the desktop's settings: Keep Running reads off, as the login start is.
    writeFile(agent.autostartEntryPath(), readFile(agent.autostartEntryPath()) + "Hidden=true\n");
    EXPECT_FALSE(agent.isKeepRunningEnabled());

    SystemdUserAgent handStarted(context());
    ASSERT_TRUE(done(handStarted.installAgent()));
    systemctl.clearCalls();
    done(handStarted.removeAgent());
    // A hand-started copy is not the process that the unit runs, so here --now is right and stops
    // the agent copy as well.
    EXPECT_EQ(systemctl.calls(),
              (QStringList{"--user disable --now quillbeam-bridge-agent.service", "--user daemon-reload"}));
    EXPECT_FALSE(QFile::exists(handStarted.autostartEntryPath()));
}

TEST_F(SystemdUserAgentTest, AStuckToolIsAFailedCallAndTheEventLoopRunsMeanwhile)
{
    // "enable" never returns, as a user manager that hangs; everything else answers at once.
    const QString pidFile = tools.filePath(QStringLiteral("stuck.pid"));
    // The script writes its process id and then uses exec, so sleep takes over that same id.
    // Without exec the file would name the shell, and the check at the end would say nothing about
    // the sleeping process.
    writeFile(tools.filePath(QStringLiteral("systemctl")),
              QStringLiteral("#!/bin/sh\ncase \"$*\" in *enable*) echo $$ > '%1'; exec sleep 60 ;; esac\nexit 0\n")
                  .arg(pidFile)
                  .toUtf8());
    QFile::setPermissions(tools.filePath(QStringLiteral("systemctl")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    KeepRunningContext ctx = context();
    // Becomes the "0.3 s" in the expected log line. The tool would sleep for 60 seconds, so an
    // install that ends early must have been cut off by this limit.
    ctx.toolTimeLimit = std::chrono::milliseconds(300);
    SystemdUserAgent agent(ctx);
    int ticks = 0;
    QTimer ticker;
    // At one tick every 10 ms, the 300 ms wait leaves room for about 30 ticks. Asking for more
    // than 5 tolerates a slow machine and still fails if the loop is blocked.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QElapsedTimer clock;
    clock.start();

    EXPECT_TRUE(done(agent.installAgent())) << "the autostart entry stands in";

    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_GT(ticks, 5) << "the event loop was blocked while the tool ran";
    EXPECT_EQ(log.lines(),
              (QStringList{"systemctl --user enable --now quillbeam-bridge-agent.service failed: did not finish within "
                           "0.3 s; stopped it",
                           "Keep Running: systemctl --user enable failed; falling back to an autostart entry."}));
    // The text ends with a line break, which trimmed() removes. A missing or empty file gives 0,
    // and the assertion stops the test there, because kill() with 0 addresses the caller's own
    // process group.
    const pid_t stuck = readFile(pidFile).trimmed().toInt();
    ASSERT_GT(stuck, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but was not yet collected by its parent still counts as existing, so this also requires the
    // agent to have waited for it.
    EXPECT_NE(::kill(stuck, 0), 0) << "the stuck tool was left running";
}

TEST_F(SystemdUserAgentTest, OperationsRunOneAfterAnother)
{
    // Each call takes a moment, so operations that overlapped would interleave their calls.
    const QString calls = tools.filePath(QStringLiteral("slow.calls"));
    writeFile(tools.filePath(QStringLiteral("systemctl")),
              QStringLiteral("#!/bin/sh\nsleep 0.05\necho \"$*\" >> '%1'\n").arg(calls).toUtf8());
    QFile::setPermissions(tools.filePath(QStringLiteral("systemctl")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SystemdUserAgent agent(context());

    // QCoro tasks start when they are called, not when they are awaited. Both operations are
    // therefore requested before either has finished, and the second has to wait its turn inside
    // the agent.
    QCoro::Task<bool> on = agent.installAgent();
    QCoro::Task<> off = agent.removeAgent();
    EXPECT_TRUE(done(std::move(on)));
    done(std::move(off));

    // The first two calls come from turning on and the last two from turning off. Overlapping
    // operations would put the disable call before the enable call, which could leave the unit
    // enabled although off was asked for last.
    EXPECT_EQ(QString::fromUtf8(readFile(calls)).split('\n', Qt::SkipEmptyParts),
              (QStringList{"--user daemon-reload", "--user enable --now quillbeam-bridge-agent.service",
                           "--user disable --now quillbeam-bridge-agent.service", "--user daemon-reload"}));
    EXPECT_FALSE(agent.isKeepRunningEnabled());
}

TEST_F(SystemdUserAgentTest, StaleUnitsAndEntriesAreRepairedAtLaunch)
{
    const QString exe = context().executablePath;
    // A row gives the files found at launch and the files and calls expected after the repair. The
    // unit is compared by its whole text, unlike the launchd file, but the calls depend on the
    // program: a changed program needs a reload and "enable --now", other changes need the reload
    // only, and the agent copy never gets the enable.
    struct Case {
        const char *name;
        QString unit;  // empty: no unit file
        QString entry; // empty: no autostart entry
        bool agent;
        bool expectUnitRewritten;
        QString expectedEntry; // empty: none
        QStringList expectedCalls;
    };
    const QString current = SystemdUserAgent::unitText(exe);
    // Imitates a user's edit: one value is changed and a line is added, while ExecStart still
    // names the current program.
    QString editedByHand = current;
    editedByHand.replace("RestartSec=30", "RestartSec=5\nEnvironment=QT_SCALE_FACTOR=2");
    // Takes out the one line that holds the exit status, whatever its number is, so the test does
    // not depend on the value.
    QString olderVersion = current;
    olderVersion.remove(QRegularExpression(QStringLiteral("RestartPreventExitStatus=[0-9]+\n")));
    const QString moved = SystemdUserAgent::unitText("/usr/local/old/quillbeam_bridge");
    const QString enable = QStringLiteral("--user enable --now quillbeam-bridge-agent.service");
    // Two kinds of entry can exist. This one starts the unit and belongs next to a unit file;
    // programEntry starts the program directly and is used when there is no unit. A programEntry
    // found beside a unit is replaced by the starter.
    const QString starter = XdgAutostart::entryText(SystemdUserAgent::unitStarterCommand());
    const QString programEntry = XdgAutostart::entryText(exe);
    const QString movedEntry = XdgAutostart::entryText("/usr/local/old/quillbeam_bridge");
    const Case cases[] = {
        {"current unit and starter", current, starter, false, false, starter, {}},
        // Any other text is brought up to date; the same program needs no restart, only a reload.
        {"current unit, other keys edited by hand",
         editedByHand,
         starter,
         false,
         true,
         starter,
         {"--user daemon-reload"}},
        {"an older version's unit (restarted without a display)",
         olderVersion,
         starter,
         false,
         true,
         starter,
         {"--user daemon-reload"}},
        {"a unit without its starter (an older version)", current, {}, false, false, starter, {}},
        {"a unit next to an entry that starts the program", current, programEntry, false, false, starter, {}},
        {"moved program", moved, starter, false, true, starter, {"--user daemon-reload", enable}},
        {"moved program, agent copy", moved, starter, true, true, starter, {"--user daemon-reload"}},
        {"ExecStart edited by hand",
         QString(current).replace("\"--launchd-agent\"", "").replace(exe, "/bin/true"),
         starter,
         false,
         true,
         starter,
         {"--user daemon-reload", enable}},
        {"no ExecStart",
         "[Service]\nRestart=always\n",
         starter,
         false,
         true,
         starter,
         {"--user daemon-reload", enable}},
        {"unterminated quote",
         "[Service]\nExecStart=\"/opt/QuillBeam Bridge\n",
         starter,
         false,
         true,
         starter,
         {"--user daemon-reload", enable}},
        {"moved program's autostart entry", {}, movedEntry, false, false, programEntry, {}},
        {"current autostart entry", {}, programEntry, false, false, programEntry, {}},
        {"autostart entry switched off by the user",
         {},
         movedEntry + "Hidden=true\n",
         false,
         false,
         movedEntry + "Hidden=true\n",
         {}},
        {"nothing", {}, {}, false, false, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        KeepRunningContext ctx = context(c.agent);
        // A fresh folder for each row, so files from an earlier row cannot stand in for ones that
        // this row leaves out.
        ctx.configFolder = home.path();
        FakeTool systemctl(tools, QStringLiteral("systemctl"));
        systemctl.clearCalls();
        SystemdUserAgent agent(ctx);
        if (!c.unit.isEmpty())
            writeFile(agent.unitFilePath(), c.unit.toUtf8());
        if (!c.entry.isEmpty())
            writeFile(agent.autostartEntryPath(), c.entry.toUtf8());

        done(agent.refreshAgentIfStale());

        // Rows without a unit check only the entry and the calls. An empty call list there also
        // shows that the repair did not try to enable a unit.
        if (!c.unit.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(readFile(agent.unitFilePath())), c.expectUnitRewritten ? current : c.unit);
        }
        // A missing entry reads as an empty text, which is how the "nothing" row verifies that no
        // entry was created.
        EXPECT_EQ(QString::fromUtf8(readFile(agent.autostartEntryPath())), c.expectedEntry);
        EXPECT_EQ(systemctl.calls(), c.expectedCalls);
    }
}

// ---- command lines ----

TEST(ExecLine, ProgramPathsSurviveQuotingInBothFormats)
{
    // The third path collects characters with a meaning in these formats: quotes and backslashes
    // end or escape a word, % starts a specifier or field code, and $ and backticks belong to
    // expansion. The last one checks that text outside ASCII is kept.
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
        // Reading the program back must give the original path exactly, since the repair at launch
        // compares it with the running program. A lossy round trip would make a current file look
        // stale at each start.
        EXPECT_EQ(ExecLine::systemdProgram(*unit), path);
        const auto entry = ExecLine::desktopEntryCommand({path, "--launchd-agent"});
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(ExecLine::desktopEntryProgram(*entry), path);
    }
    // Commands edited by hand may look different from those written here. The leading "-", which
    // tells systemd to ignore a failure, is not part of the path, and a path without quotes is
    // read as well.
    EXPECT_EQ(ExecLine::systemdProgram("-/usr/bin/quillbeam_bridge --launchd-agent"),
              QStringLiteral("/usr/bin/quillbeam_bridge"));
    // Neither format can carry a line break: such a path is refused, never written half.
    EXPECT_FALSE(ExecLine::systemdCommand({"/tmp/a\nExecStartPre=/bin/rm"}).has_value());
    EXPECT_FALSE(ExecLine::desktopEntryCommand({"/tmp/a\nExec=/bin/rm"}).has_value());
    // The refusal carries through to the whole unit: its text is empty when the command could not
    // be formed, so a caller must check for that before writing it.
    EXPECT_TRUE(SystemdUserAgent::unitText("/tmp/a\n[Service]").isEmpty());
}

TEST(PropertyList, ReadsWhatItWritesAndRefusesAnythingElse)
{
    // Covers nesting, an integer, both booleans and a text whose & and angle brackets must be
    // escaped in XML. The number is a qint64, the type the launchd test also expects for a parsed
    // integer.
    const QVariantMap value{{"a", QVariantList{"x", qint64(3), true, false}}, {"b", QVariantMap{{"c", "d & <e>"}}}};
    const auto xml = PropertyList::serialize(value);
    ASSERT_TRUE(xml.has_value());
    EXPECT_TRUE(xml->contains("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""));
    EXPECT_EQ(PropertyList::parse(*xml), QVariant(value));

    // Ten thousand arrays are opened and none is closed. Besides being malformed, this would
    // exhaust the stack of a parser that calls itself for each level without a limit.
    QByteArray deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 10000; ++i)
        deep += "<array>";
    // In order: a key without a value, a value without a key, an element type that is not
    // supported, an integer that is not a number, no input at all, and the deep nesting.
    for (const QByteArray &bad : {QByteArray("<plist><dict><key>a</key></dict></plist>"),
                                  QByteArray("<plist><dict><string>no key</string></dict></plist>"),
                                  QByteArray("<plist><date>2020</date></plist>"),
                                  QByteArray("<plist><integer>ten</integer></plist>"), QByteArray(""), deep}) {
        // The message is cut to 60 bytes because the nested input is about 70,000 bytes long, at
        // seven for each "<array>".
        EXPECT_FALSE(PropertyList::parse(bad).has_value()) << bad.left(60).toStdString();
    }
}

} // namespace
