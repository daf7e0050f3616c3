/*
 * Checks the daemon from both ends of a method channel, and the promises made about Keep Running
 * on Linux. A daemon operation goes over the channel to a scripted host, which records the call
 * and answers; the answer comes back as a result, or as a fall-back, with a debug line when
 * something went wrong. Calls from the host take the opposite way and end in the callbacks given
 * to init. The settings store, the logic messenger and an environment variable are shared by the
 * whole process, so the tests that change them put them back.
 */
#include "bridge/host_link/daemon.h"

#include "bridge/core/debug_output.h"
#include "bridge/settings/settings_store.h"
#include "embedding/messenger_pair.h"
#include "embedding/method_channel.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// The host's end of "quillbeam.bridge": records every call as "method argument" and answers from a script
// (null when the script has nothing for the method).
class FakeHost : public ::testing::Test {
protected:
    using Answer = std::function<void(MethodResult)>;

    FakeHost()
    {
        SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))),
                           std::make_shared<MemorySecureStore>());
        // The script is looked up when a call arrives, so a test can change answers between calls
        // without installing the handler again.
        host.setMethodCallHandler([this](const MethodCall &c, MethodResult result) {
            // Recorded before it is answered, so failed calls are listed too. An argument appears
            // in its debug form: "dock.setVisible false", or "daemon.enable null" without one.
            calls << c.method + QLatin1Char(' ') + c.argument.debugText();
            if (auto answer = answers.find(c.method); answer != answers.end())
                answer->second(result);
            else
                result.success();
        });
    }
    // The store is process-wide and its file lies in this fixture's temporary folder, which is
    // about to be deleted.
    ~FakeHost() override { SettingsStore::use(nullptr, nullptr); }

    // Runs a daemon operation to its end, letting the channel deliver.
    template<typename T>
    T run(QCoro::Task<T> task)
    {
        return finishOnEventLoop(std::move(task));
    }

    // Sends a call from the host and lets the logic side answer it.
    EncodableValue send(const QString &method, const EncodableValue &argument = {})
    {
        return finishOnEventLoop(host.invokeMethod(method, argument));
    }

    static Answer replies(EncodableValue value)
    {
        // The value is captured by copy, so one answer can serve several calls; replies({})
        // answers null.
        return [value](MethodResult r) { r.success(value); };
    }

    QTemporaryDir configDir;
    DebugCapture debug;
    // The channel and the daemon are built on the two ends of this pair, so it has to be declared
    // before them and destroyed after them.
    MessengerPair pair;
    MethodChannel host{pair.hostEnd(), QStringLiteral("quillbeam.bridge")};
    MacosDaemon daemon{&pair.logicEnd()};
    std::map<QString, Answer> answers;
    QStringList calls;
};

using MacosDaemonOverTheChannel = FakeHost;

// Spelled as UTF-8 bytes, so that no invisible variation selector can slip in after the glyph.
const QString printerGlyph = QString::fromUtf8("\xF0\x9F\x96\xA8");

// Preferences on a disk that refuses every write.
class RefusingPreferences final : public Preferences {
public:
    // Reads find nothing stored and do not fail; only the writes throw, so a failure in a test
    // comes from saving.
    bool contains(const QString &) const override { return false; }
    std::optional<QString> getString(const QString &) const override { return std::nullopt; }
    std::optional<bool> getBool(const QString &) const override { return std::nullopt; }
    std::optional<QStringList> getStringList(const QString &) const override { return std::nullopt; }
    void setString(const QString &, const QString &) override { refuse(); }
    void setBool(const QString &, bool) override { refuse(); }
    void setStringList(const QString &, const QStringList &) override { refuse(); }
    void remove(const QString &) override { refuse(); }

private:
    [[noreturn]] static void refuse() { throw PreferencesError("disk full"); }
};

} // namespace

TEST_F(MacosDaemonOverTheChannel, EveryCallToTheHostWithItsArgumentAndResult)
{
    // These two answers differ from the fall-backs, which are false for enabling and true for a
    // visible dock icon. Matching results can therefore only have come from the host.
    answers["daemon.enable"] = replies(true);
    answers["daemon.disable"] = replies(true);
    answers["dock.visible"] = replies(false);
    answers["dock.setVisible"] = replies(false);

    run(daemon.publish(BridgeStatus::offline));
    EXPECT_TRUE(run(daemon.enablePersistence()));
    run(daemon.disablePersistence());
    EXPECT_FALSE(run(daemon.isDockIconVisible()));
    run(daemon.setDockIconVisible(false));
    run(daemon.quitApplication());

    EXPECT_EQ(calls,
              (QStringList{"setStatus \"" + printerGlyph + " Bridge: Offline\"", "daemon.enable null",
                           "daemon.disable null", "dock.visible null", "dock.setVisible false", "app.quit null"}));
    EXPECT_TRUE(debug.lines().isEmpty()) << debug.lines().join('\n').toStdString();
    QSettings stored(configDir.filePath(QStringLiteral("bridge.ini")), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("quillbeam.show_in_dock")), QVariant(false))
        << "stored before the host hears it";

    EXPECT_EQ(MacosDaemon::statusText(BridgeStatus::notPaired), printerGlyph + " Bridge: Not paired");
    // 2 UTF-16 units for the glyph, 9 for " Bridge: " with its spaces and 10 for "Not paired", 21
    // in all. A variation selector would make it 22.
    EXPECT_EQ(MacosDaemon::statusText(BridgeStatus::notPaired).size(), 2 + 9 + 10)
        << "U+1F5A8 with no variation selector";
}

TEST_F(MacosDaemonOverTheChannel, NullRepliesFailuresAndOtherAnswersTakeTheFallBacks)
{
    // Whatever goes wrong, persistence counts as not enabled and the dock icon as visible. The
    // rows differ only in what is written to the debug output.
    const struct {
        const char *name;
        std::optional<Answer> answer; // none: the host does not implement the method
        bool enabled;
        bool dockVisible;
        const char *debugLine; // for enablePersistence; isDockIconVisible says the same after its own name
    } cases[] = {
        {"null reply", replies({}), false, true, nullptr},
        {"error reply", [](MethodResult r) { r.error("launchctl", "bootstrap failed", 5); }, false, true,
         "launchctl: bootstrap failed (5)"},
        {"not implemented", std::nullopt, false, true, "not-implemented: no implementation found for method "},
        {"not a boolean", replies("yes"), false, true, "the host answered \"yes\", not a boolean"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        debug.clear();
        answers.clear();
        for (const char *method :
             {"daemon.enable", "dock.visible", "setStatus", "daemon.disable", "dock.setVisible", "app.quit"})
            answers[method] = c.answer ? *c.answer : [](MethodResult r) { r.notImplemented(); };

        EXPECT_EQ(run(daemon.enablePersistence()), c.enabled);
        EXPECT_EQ(run(daemon.isDockIconVisible()), c.dockVisible);
        // A null reply takes the fall-back silently; it is not reported as a failure.
        if (!c.debugLine) {
            EXPECT_TRUE(debug.lines().isEmpty());
            continue;
        }
        ASSERT_EQ(debug.lines().size(), 2);
        // Only the start is compared, because the not-implemented text goes on with the method's
        // name, which differs between the two operations.
        EXPECT_TRUE(debug.lines().at(0).startsWith(QStringLiteral("MacosDaemon.enablePersistence: ") + c.debugLine))
            << debug.lines().at(0).toStdString();
        EXPECT_TRUE(debug.lines().at(1).startsWith(QStringLiteral("MacosDaemon.isDockIconVisible: ") + c.debugLine));
        // Wrapped in QByteArray to compare the text; == on two char pointers would compare
        // addresses. The wrong-type row stops here because the four operations below are run for
        // their failures, not for a result.
        if (QByteArray(c.name) == "not a boolean")
            continue;
        debug.clear();
        run(daemon.publish(BridgeStatus::idle));
        run(daemon.disablePersistence());
        run(daemon.setDockIconVisible(true));
        run(daemon.quitApplication());
        // Keeps the part before the first ": ", so "MacosDaemon.publish: launchctl: …" becomes
        // "MacosDaemon.publish". The list then shows one line for each failed operation, in order,
        // and that no failure was thrown at the caller.
        QStringList operations;
        for (const QString &line : debug.lines())
            operations << line.section(QStringLiteral(": "), 0, 0);
        EXPECT_EQ(operations, (QStringList{"MacosDaemon.publish", "MacosDaemon.disablePersistence",
                                           "MacosDaemon.setDockIconVisible", "MacosDaemon.quitApplication"}));
    }
}

TEST_F(MacosDaemonOverTheChannel, WithNoHandlerOnTheHostPublishWritesOneLineAndCompletes)
{
    // Takes away the fixture's handler, so unlike the not-implemented row above there is nobody on
    // the host's end to reply.
    host.setMethodCallHandler({});
    run(daemon.publish(BridgeStatus::idle));
    EXPECT_EQ(debug.lines(),
              QStringList{"MacosDaemon.publish: not-implemented: no implementation found for method setStatus"});
}

TEST_F(MacosDaemonOverTheChannel, AStoreFailureInSetDockIconVisibleReachesTheCallerAndNothingIsSent)
{
    // Takes the place of the fixture's store for this test; the fixture's destructor clears it
    // again.
    SettingsStore::use(std::make_shared<RefusingPreferences>(), std::make_shared<MemorySecureStore>());
    EXPECT_THROW(run(daemon.setDockIconVisible(false)), PreferencesError);
    // The setting is saved before the host is called, so a failed save leaves the host unaware of
    // a choice that was not kept.
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(MacosDaemonOverTheChannel, HostCallsRunTheirCallbackAndAreAnsweredWithNull)
{
    QStringList ran;
    // The list is captured by reference and the name by value, since the returned callback
    // outlives this call.
    const auto callback = [&ran](const char *name) { return [&ran, name] { ran << name; }; };
    // init takes quit, start, stop and wake in that order. All four have the same shape, so only
    // the table below would notice two of them swapped.
    run(daemon.init(callback("quit"), callback("start"), callback("stop"), callback("wake")));
    EXPECT_EQ(calls, QStringList{"setStatus \"" + printerGlyph + " Bridge: Not paired\""}) << "init publishes once";

    // The last two rows run nothing: method names are case-sensitive, and a name the daemon does
    // not know is still answered with null rather than an error.
    const struct {
        const char *method;
        EncodableValue argument;
        QStringList expectRan;
    } cases[] = {
        {"menu.start", {}, {"start"}},
        {"menu.stop", {}, {"stop"}},
        {"menu.quit", {}, {"quit"}},
        {"system.wake", {}, {"wake"}},
        {"menu.start", EncodableMap{{"from", "test"}}, {"start"}}, // the argument is never read
        {"menu.Start", {}, {}},
        {"daemon.status", true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        ran.clear();
        EXPECT_EQ(send(c.method, c.argument), EncodableValue());
        EXPECT_EQ(ran, c.expectRan);
    }

    ran.clear();
    // Both quits are sent before either is answered. The stop sent after them is waited for, and
    // by the time its answer is back the two earlier calls must be done as well.
    Started<EncodableValue> first(host.invokeMethod("menu.quit"));
    Started<EncodableValue> second(host.invokeMethod("menu.quit"));
    send("menu.stop");
    EXPECT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(ran, (QStringList{"quit", "quit", "stop"})) << "a second quit runs the quit path again";
}

TEST(MacosDaemonWithoutAHost, EveryCallTakesItsFallBackAndInitInstallsNothing)
{
    DebugCapture debug;
    // The rest depends on no messenger being set for the process, so a test that sets one has to
    // clear it again.
    ASSERT_EQ(logicMessenger(), nullptr);
    Daemon &daemon = Daemon::instance();
    finishOnEventLoop(daemon.init([] {}, [] {}, [] {}, [] {}));
    EXPECT_FALSE(finishOnEventLoop(daemon.enablePersistence()));
    EXPECT_TRUE(finishOnEventLoop(daemon.isDockIconVisible()));
    // The first line comes from init, which publishes a status even without a host; the other two
    // belong to the calls after it.
    EXPECT_EQ(debug.lines(),
              (QStringList{"MacosDaemon.publish: no-host: no host is listening on the channel",
                           "MacosDaemon.enablePersistence: no-host: no host is listening on the channel",
                           "MacosDaemon.isDockIconVisible: no-host: no host is listening on the channel"}));

    // The process-wide daemon finds a host that arrives later.
    MessengerPair pair;
    setLogicMessenger(&pair.logicEnd());
    // The channel object is a temporary that is gone after this statement, but its handler stays
    // registered on the messenger.
    MethodChannel(pair.hostEnd(), "quillbeam.bridge").setMethodCallHandler([](const MethodCall &, MethodResult r) {
        r.success(true);
    });
    // True cannot be the fall-back, which was false above, so the same daemon instance has reached
    // the new host.
    EXPECT_TRUE(finishOnEventLoop(daemon.enablePersistence()));
    // The pair is local to this test, so the process-wide pointer must be cleared before it goes
    // out of scope.
    setLogicMessenger(nullptr);
}

TEST(DaemonGuarantees, OnLinuxTheConsolePromisesWhatTheSessionDoes)
{
    // Keep Running there: the systemd unit, started at login by the graphical session target and by an
    // autostart entry; without a user manager an autostart entry that starts the bridge itself.
    struct Case {
        // The first two flags and the last describe the session; the two between them are the
        // promises expected from it. With i3 the unit exists but nothing starts it at login, so
        // only the restart after a crash holds.
        const char *currentDesktop;
        bool userManager;
        bool reachesGraphicalTarget;
        bool startsAtLogin;
        bool restartsAfterCrash;
        bool bridgeStartsItself = false;
    };
    const Case cases[] = {
        {"GNOME", true, true, true, true},
        {"ubuntu:GNOME", true, true, true, true},
        {"KDE", true, true, true, true},
        // These never reach the graphical target: the autostart entry starts the unit.
        {"XFCE", true, false, true, true},
        {"X-Cinnamon", true, false, true, true},
        {"MATE", true, false, true, true},
        // No user manager: the autostart entry starts the bridge, nothing restarts it.
        {"GNOME", false, false, true, false},
        {"XFCE", false, false, true, false},
        // A desktop that runs no autostart entries: only the graphical target starts the unit.
        {"sway", true, true, true, true},
        {"i3", true, false, false, true},
        {"", false, false, false, false},
        // systemctl refused the unit: the autostart entry that is left starts the bridge itself.
        {"GNOME", true, true, true, false, true},
        {"XFCE", true, false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.currentDesktop) + (c.userManager ? " with" : " without") + " a user manager" +
                     (c.reachesGraphicalTarget ? ", graphical target" : "") +
                     (c.bridgeStartsItself ? ", unit refused" : ""));
        // The session is passed in as a plain value, so desktops can be tried out without touching
        // the environment.
        const DaemonGuarantees g = linuxDesktopGuarantees(
            {QString::fromLatin1(c.currentDesktop), c.userManager, c.reachesGraphicalTarget, c.bridgeStartsItself});
        // These two promises do not depend on the session and hold in every row, even with no
        // desktop named.
        EXPECT_TRUE(g.startsWithApp && g.survivesWindowClose);
        EXPECT_EQ(g.startsAtLogin, c.startsAtLogin);
        EXPECT_EQ(g.restartsAfterCrash, c.restartsAfterCrash);
        // A promise the session cannot keep is explained; when all hold there is nothing to explain.
        EXPECT_EQ(g.note.isEmpty(), c.startsAtLogin && c.restartsAfterCrash) << g.note.toStdString();
    }
}

TEST(DaemonGuarantees, TheSessionReadsWhatKeepRunningInstalled)
{
    // The promises follow the files the host wrote: an autostart entry with its unit starts the unit, an
    // autostart entry alone (systemctl refused the unit) starts the bridge itself.
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // A null result means the variable was not set, which differs from set but empty. The end of
    // the test needs that difference to restore the exact state.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QDir folder(config.path());
    // Creates the parent folders and then an empty file. No content is written, so the answers
    // below rest on which files exist. The ASSERT macros return from the lambda, which is why it
    // gives back nothing.
    const auto write = [&folder](const QString &path) {
        ASSERT_TRUE(folder.mkpath(QFileInfo(folder.filePath(path)).path()));
        QFile file(folder.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };

    EXPECT_FALSE(LinuxSession::current().bridgeStartsItself) << "Keep Running off: nothing installed";
    write(QStringLiteral("autostart/com.quillbeam.quillbeamBridge.desktop"));
    // The entry alone gives true; adding the unit file next turns the answer back to false,
    // although the entry is still there.
    EXPECT_TRUE(LinuxSession::current().bridgeStartsItself);
    write(QStringLiteral("systemd/user/quillbeam-bridge-agent.service"));
    EXPECT_FALSE(LinuxSession::current().bridgeStartsItself);

    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
}
