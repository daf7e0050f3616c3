/*
 * Drives the runtime through network changes on virtual time and checks when it probes printers,
 * when it reuses a result and what it then reports. The monitor delivers a network snapshot, the
 * probe answers from its table of routes, and the outcome shows in the status, the log and the
 * calls to the server. The tests pair and add a printer before starting the runtime, then count
 * probes from a number taken after the start.
 */
#include "support/runtime_fixture.h"

using namespace std::chrono_literals;

using BridgeRuntimeReachability = RuntimeFixture;

namespace {
const NetworkSnapshot homeWifi({QStringLiteral("wifi")}, {QStringLiteral("192.168.1.20")});
// Its address is the one the drain test later uses as the printer's route on this network.
const NetworkSnapshot otherWifi({QStringLiteral("wifi")}, {QStringLiteral("10.0.0.7")});
} // namespace

TEST_F(BridgeRuntimeReachability, LosingTheNetworkGoesOfflineAtOnce)
{
    pair();
    givePrinter();
    startAndSettle();
    // Asserted first, so that the empty list below is a change and not the state from the start.
    ASSERT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    const int before = notifications;

    // Nothing is settled or advanced after this, so the checks below hold only if the loss is
    // handled inside the call itself.
    monitor->moveTo(offlineSnapshot);

    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::offline);
    EXPECT_TRUE(runtime->reachablePrinterIds().isEmpty());
    EXPECT_FALSE(runtime->knownPrinters().first().reachable);
    EXPECT_FALSE(runtime->knownPrinters().first().sourceAddress.has_value());
    EXPECT_EQ(runtime->log().first(), "09:00:00  Network lost — no printer can be reached.");
    EXPECT_GT(notifications, before);
}

TEST_F(BridgeRuntimeReachability, ANewNetworkIsProbedWithSettleWaitsAndDrainedOnceAPrinterAnswers)
{
    pair();
    givePrinter();
    startAndSettle();
    monitor->moveTo(offlineSnapshot);
    probe->routes.clear(); // nothing answers at first on the new network
    const int probesBefore = probe->probes;

    monitor->moveTo(otherWifi);
    EXPECT_EQ(runtime->log().first(), "09:00:00  Network changed (wifi) — re-checking printers.");
    settle();
    EXPECT_EQ(probe->probes, probesBefore + 1) << "first attempt at once";
    scheduler->advance(1200ms);
    EXPECT_EQ(probe->probes, probesBefore + 2) << "second after 1.2 s";

    probe->routes.insert(1, QHostAddress(QStringLiteral("10.0.0.7")));
    // The attempts fall at 0 s, 1.2 s and 5.2 s after the change; the route added just before is
    // found by the third.
    scheduler->advance(4s);
    EXPECT_EQ(probe->probes, probesBefore + 3) << "third 4 s later";
    EXPECT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    EXPECT_EQ(server->calls.last(), "pull") << "drains as soon as a printer answers";
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(probe->requestedTimeouts, (std::vector<Duration>{2500ms, 2500ms, 2500ms}));

    scheduler->advance(20s);
    EXPECT_EQ(probe->requestedTimeouts.size(), 3u) << "no fourth settle attempt";
}

TEST_F(BridgeRuntimeReachability, ASettleGivesUpAfterFourAttemptsAndSaysSo)
{
    pair();
    givePrinter();
    startAndSettle();
    probe->routes.clear();
    monitor->moveTo(otherWifi);
    // Goes one second past the stamp expected below, 09:00:15, when the last attempt has failed.
    scheduler->advance(16s);
    EXPECT_EQ(runtime->log().first(), "09:00:15  No printer answered on this network.");
}

TEST_F(BridgeRuntimeReachability, ANetworkChangeWhileStoppedIsIgnored)
{
    pair();
    givePrinter();
    startAndSettle();
    runToEnd(*scheduler, runtime->stop());
    const QStringList logBefore = runtime->log();
    const int probesBefore = probe->probes;

    monitor->moveTo(offlineSnapshot);
    monitor->moveTo(otherWifi);
    scheduler->advance(20s);

    EXPECT_EQ(runtime->log(), logBefore);
    EXPECT_EQ(probe->probes, probesBefore);
    // A stopped runtime reports notPaired, the same status as after unpairing, so the status alone
    // does not tell the two apart.
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
}

TEST_F(BridgeRuntimeReachability, DrainsWithin12SecondsOnTheSameNetworkShareOneProbe)
{
    pair();
    givePrinter();
    startAndSettle();
    // Taken after the start, whose probe result the first two drains reuse, at 0 s and 11 s. At 12
    // s the limit is reached and the third drain probes again.
    const int probesAfterStart = probe->probes;

    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(11s);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(probe->probes, probesAfterStart);

    scheduler->advance(1s);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(probe->probes, probesAfterStart + 1) << "a result 12 s old is stale";
}

TEST_F(BridgeRuntimeReachability, WithNoPrinterServiceableADrainMakesNoServerCall)
{
    pair();
    givePrinter();
    // Emptied before the start, so the runtime never finds this printer reachable.
    probe->routes.clear();
    startAndSettle();
    const QStringList callsBefore = server->calls;
    const BridgeStatus statusBefore = runtime->currentStatus();

    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_EQ(server->calls, callsBefore);
    EXPECT_EQ(runtime->currentStatus(), statusBefore);
}
