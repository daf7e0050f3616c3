/*
 * Drives unpairing through the shared runtime fixture, then checks the daemon and the battery
 * warning on their own. The unpair tests differ in what they set up before runtime->unpair() is
 * run to its end on the fixture's scheduler; afterwards they read the stored settings, the
 * server's call list and the runtime's log. In both paired cases the credential goes while the
 * server address stays.
 */
#include "support/runtime_fixture.h"

#include "bridge/host_link/daemon.h"
#include "bridge/settings/settings_store.h"

using BridgeUnpair = RuntimeFixture;

TEST_F(BridgeUnpair, WhileTheServerIsUnreachableTheCredentialGoesAndTheFailureIsLogged)
{
    pair();
    givePrinter();
    startAndSettle();
    // Has to be queued before unpair() runs, so that the revoke fails and the local clean-up is
    // seen to go ahead without the server.
    server->revokeFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));

    runToEnd(*scheduler, runtime->unpair());

    EXPECT_FALSE(runToEnd(*scheduler, SettingsStore::isPaired()));
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::serverUrl()), "https://shop.example");
    EXPECT_TRUE(runtime->log().contains(
        "09:00:00  Could not tell the server this device was unpaired: Could not reach the server."));
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_FALSE(runtime->currentSession().has_value());
    EXPECT_TRUE(runtime->knownPrinters().isEmpty());
    EXPECT_EQ(runtime->health().first().title, "Pairing");
}

TEST_F(BridgeUnpair, ANeverStartedRuntimeStillTellsTheServerWithTheStoredCredential)
{
    // The runtime is never started here, so it holds no client yet; the single entry in clients is
    // the one unpair() makes for the revoke.
    pair();
    runToEnd(*scheduler, runtime->unpair());

    EXPECT_EQ(server->calls, QStringList({"revoke"}));
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients.front()->isClosed()) << "the client made for the revoke is closed";
    EXPECT_TRUE(runtime->log().isEmpty());
    EXPECT_FALSE(runToEnd(*scheduler, SettingsStore::isPaired()));
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::serverUrl()), "https://shop.example");
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
}

TEST_F(BridgeUnpair, AnUnpairedDeviceTellsTheServerNothing)
{
    runToEnd(*scheduler, runtime->unpair());
    EXPECT_TRUE(server->calls.isEmpty());
    EXPECT_TRUE(runtime->log().isEmpty());
}

TEST(MacosDaemon, WithoutAHostEveryCallTakesItsFallBackWithOneDebugLine)
{
    DebugCapture debug;
    MacosDaemon daemon;
    QCoro::waitFor(daemon.publish(BridgeStatus::offline));
    EXPECT_FALSE(QCoro::waitFor(daemon.enablePersistence()));
    EXPECT_TRUE(QCoro::waitFor(daemon.isDockIconVisible()));
    QCoro::waitFor(daemon.quitApplication());
    // Four calls give four lines in call order, so publish is at index 0 and quitApplication at
    // index 3.
    EXPECT_EQ(debug.lines().size(), 4);
    EXPECT_TRUE(debug.lines().at(0).startsWith("MacosDaemon.publish: "));
    EXPECT_TRUE(debug.lines().at(3).startsWith("MacosDaemon.quitApplication: "));
    EXPECT_EQ(MacosDaemon::statusText(BridgeStatus::notPaired),
              QString::fromUtf8("\xF0\x9F\x96\xA8 Bridge: Not paired"));
}

TEST(BatteryWarning, ForListedBrandsInAnyCaseAndInsideLongerNames)
{
    // Padding and capitals in " REDMI " and the extra word in "HUAWEI Technologies" must not hide
    // the brand.
    for (const char *maker : {"Xiaomi", " REDMI ", "Samsung", "OnePlus", "HUAWEI Technologies"})
        EXPECT_TRUE(batteryWarningFor(QString::fromUtf8(maker)).has_value()) << maker;
    for (const char *maker : {"Google", "", "   "})
        EXPECT_FALSE(batteryWarningFor(QString::fromUtf8(maker)).has_value()) << maker;
}
