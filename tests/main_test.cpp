/*
 * Runs the bridge's start-up against a runtime on virtual time and checks what the desktop host
 * hears, in what order, and whether the runtime ends up running. A messenger pair joins the two
 * sides: the runtime gets the logic end, and the fixture plays the host on the other, recording
 * calls as text. Pairing, printer and auto-start setting have to be in place before startUp(),
 * because they decide its result. settle() follows it before the final state is checked, since
 * work goes on in the scheduler after start-up has returned.
 */
#include "bridge/main.h"
#include "support/runtime_fixture.h"

#include "bridge/host_link/daemon.h"
#include "bridge/settings/settings_store.h"
#include "bridge/runtime/update_service.h"
#include "embedding/messenger_pair.h"
#include "embedding/method_channel.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"

#include <QSettings>

namespace {

// Counts every question to the keyring.
class CountingSecureStore final : public MemorySecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // These overrides are plain functions that pass on the base class's task, not coroutines,
        // so the count goes up at the call itself, even if nobody awaits the task.
        ++calls;
        return MemorySecureStore::read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        ++calls;
        return MemorySecureStore::write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override
    {
        ++calls;
        return MemorySecureStore::remove(std::move(key));
    }
    int calls = 0;
};

const QString statusGlyph = QString::fromUtf8("\xF0\x9F\x96\xA8");

// Builds the text the host handler records for a status call: method name, a space, then the
// argument's debug text, in which a string stands in quotes. status("Idle") thus ends in `Bridge:
// Idle"`.
QString status(const char *label)
{
    return QStringLiteral("setStatus \"") + statusGlyph + QStringLiteral(" Bridge: ") + QString::fromUtf8(label) +
           QLatin1Char('"');
}

// Start-up as the desktop host sees it: a runtime on virtual time, and the host's end of "quillbeam.bridge",
// which answers every call with null and records it with how many server calls the runtime had made by then.
class BridgeMain : public RuntimeFixture {
protected:
    BridgeMain()
    {
        setLogicMessenger(&messengers.logicEnd());
        host.setMethodCallHandler([this](const MethodCall &c, MethodResult result) {
            hostCalls << c.method + QLatin1Char(' ') + c.argument.debugText();
            // Appended together with hostCalls, so the same index in both lists means the same
            // call; a test that clears one must clear the other.
            serverCallsAtHostCall << int(server->calls.size());
            result.success();
        });
    }

    // Returns what bridgeMain reports, which is whether the device is paired and not whether the
    // runtime runs: paired with auto start off gives true and a stopped runtime.
    bool startUp()
    {
        return runToEnd(*scheduler, bridgeMain(BridgeParts(*runtime, Daemon::instance(), UpdateService::instance())));
    }

    // A call from the host's menu or wake event, answered by the logic side.
    EncodableValue hostSends(const QString &method, const EncodableValue &argument = {})
    {
        return runToEnd(*scheduler, host.invokeMethod(method, argument));
    }

    // Without a value the key is removed, which stands for a fresh installation and differs from a
    // stored false. The local QSettings writes its changes to the file when it is destroyed on
    // return.
    void setAutoStart(std::optional<bool> value)
    {
        QSettings settings(configDir.filePath(QStringLiteral("bridge.ini")), QSettings::IniFormat);
        settings.remove(QStringLiteral("quillbeam.auto_start"));
        if (value)
            settings.setValue(QStringLiteral("quillbeam.auto_start"), *value);
    }

    // Declared before `host`, which is built from its host end and has to be destroyed first.
    MessengerPair messengers;
    MethodChannel host{messengers.hostEnd(), QStringLiteral("quillbeam.bridge")};
    QStringList hostCalls;
    QList<int> serverCallsAtHostCall;
};

} // namespace

TEST_F(BridgeMain, PurgesLegacyKeysFirstAndSaysSoOnce)
{
    {
        // The inner scope destroys this object before start-up, so both keys are in the file by
        // the time the purge looks for them.
        QSettings legacy(configDir.filePath(QStringLiteral("bridge.ini")), QSettings::IniFormat);
        legacy.setValue(QStringLiteral("quillbeam.device_token"), QStringLiteral("old"));
        legacy.setValue(QStringLiteral("quillbeam.connection_mode"), QStringLiteral("poll"));
    }
    EXPECT_FALSE(startUp());
    EXPECT_EQ(debug.linesStartingWith("[bridge] purged"), QStringList{"[bridge] purged legacy printer-token settings"});
    EXPECT_FALSE(runToEnd(*scheduler, SettingsStore::purgeLegacyKeys()));
}

TEST_F(BridgeMain, TheHostHearsTheStatusFirstAndTheRuntimeStartsOnlyWhenPairedAndSetToStart)
{
    givePrinter();
    const struct {
        const char *name;
        bool paired;
        std::optional<bool> autoStart; // absent: never written
        bool expectRunning;
    } cases[] = {{"paired, fresh installation", true, std::nullopt, true},
                 {"paired, auto start off", true, false, false},
                 {"not paired", false, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one runtime and one server, so a runtime still running or calls left
        // from the previous case would spoil the checks below.
        runToEnd(*scheduler, runtime->stop());
        hostCalls.clear();
        serverCallsAtHostCall.clear();
        server->calls.clear();
        setAutoStart(c.autoStart);
        // An empty token leaves the address stored but the device unpaired.
        pair(QStringLiteral("https://shop.example"), c.paired ? QStringLiteral("device-token") : QString());

        EXPECT_EQ(startUp(), c.paired);
        settle();

        EXPECT_EQ(runtime->isRunning(), c.expectRunning);
        ASSERT_FALSE(hostCalls.isEmpty());
        EXPECT_EQ(hostCalls.first(), status("Not paired")) << "what init publishes";
        EXPECT_EQ(serverCallsAtHostCall.first(), 0) << "before the runtime does anything";
        if (c.expectRunning) {
            EXPECT_EQ(hostCalls.last(), status("Idle"));
            EXPECT_EQ(hostCalls.count(status("Not paired")), 1);
            EXPECT_FALSE(server->calls.isEmpty());
        } else {
            // This branch also covers the paired device with auto start off: as long as the
            // runtime has not started, the host is told "Not paired" both times.
            EXPECT_EQ(hostCalls, (QStringList{status("Not paired"), status("Not paired")}));
            EXPECT_TRUE(server->calls.isEmpty());
        }
    }
}

TEST_F(BridgeMain, AnUnpairedStartNeverAsksTheKeyring)
{
    // On a desktop whose wallet is not open, asking brings up the wallet's "create a new wallet" wizard.
    const auto keyring = std::make_shared<CountingSecureStore>();
    SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))),
                       keyring);
    EXPECT_FALSE(startUp());
    settle();
    EXPECT_EQ(keyring->calls, 0);

    // Once an address is stored there may be a credential, and the keyring is asked.
    runToEnd(*scheduler, SettingsStore::setServerUrl(QStringLiteral("https://shop.example")));
    // Still false, because an address without a token is not a pairing; what changes is that the
    // keyring is now consulted.
    EXPECT_FALSE(startUp());
    EXPECT_GT(keyring->calls, 0);
}

TEST_F(BridgeMain, TheHostsMenuAndWakeCallsDriveTheRuntime)
{
    givePrinter();
    pair();
    // With auto start off, the runtime can be found running below only because of "menu.start".
    setAutoStart(false);
    startUp();
    hostCalls.clear();

    EXPECT_EQ(hostSends("menu.start", EncodableMap{{"ignored", true}}), EncodableValue());
    settle();
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(hostCalls.last(), status("Idle"));

    const int refreshes = monitor->refreshes;
    hostSends("system.wake");
    settle();
    EXPECT_EQ(monitor->refreshes, refreshes + 1);

    EXPECT_EQ(hostSends("menu.unknown", 1), EncodableValue());
    EXPECT_TRUE(runtime->isRunning()) << "an unknown method runs nothing";

    hostSends("menu.stop");
    settle();
    EXPECT_FALSE(runtime->isRunning());

    // The host answers a quit with "menu.quit"; a second one arrives while the first quit still runs.
    hostCalls.clear();
    // Started holds the first quit without running it to its end, so the next call overlaps it.
    // Both are answered and each sends its own "app.quit".
    Started<EncodableValue> first(host.invokeMethod("menu.quit"));
    hostSends("menu.quit");
    settle();
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(hostCalls, (QStringList{"app.quit null", "app.quit null"}));
}

TEST_F(BridgeMain, AMenuStartOnAnUnpairedDeviceSaysSo)
{
    startUp();
    hostSends("menu.start");
    settle();
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_TRUE(runtime->log().contains("09:00:00  This device is not paired yet."))
        << runtime->log().join('\n').toStdString();
}

TEST_F(BridgeMain, ReturningToTheForegroundWakesTheRuntime)
{
    givePrinter();
    pair();
    startUp();
    settle();
    ASSERT_TRUE(runtime->isRunning());
    const int refreshes = monitor->refreshes;

    setApplicationActive(true); // the first report only sets the state
    settle();
    EXPECT_EQ(monitor->refreshes, refreshes);
    // Leaving the foreground and coming back adds one refresh in total, not one for each report.
    setApplicationActive(false);
    setApplicationActive(true);
    settle();
    EXPECT_EQ(monitor->refreshes, refreshes + 1);
}

TEST_F(BridgeMain, AReadyUpdateInstallsOnceTheBridgeIsIdle)
{
    UpdateService &updates = UpdateService::instance();
    // The update service is a single instance that outlives the test, so installs are compared
    // with the count before, and the state is put back ahead of the checks.
    const int installs = updates.installs;
    updates.state = UpdateState::readyToInstall;
    givePrinter();
    pair();
    startUp();
    settle();
    updates.state = UpdateState::unknown;
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_GT(updates.installs, installs);
}
