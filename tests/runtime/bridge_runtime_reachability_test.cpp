/*
 * Moves the network monitor between snapshots and checks how the runtime drops printers, probes
 * again and resumes draining. A network change takes effect in the log and the printer list at
 * once, while the probes that follow run on the scheduler and need `settle()` or an advance.
 * Counts of probes, calls and notifications are compared with a value taken after the start, so
 * what startup itself caused is left out. The last tests cover how long a probe result is reused
 * by drains and what a drain does when no printer answers.
 */
#include "support/runtime_fixture.h"

using namespace std::chrono_literals;

using BridgeRuntimeReachability = RuntimeFixture;

namespace {
const NetworkSnapshot homeWifi({QStringLiteral("wifi")}, {QStringLiteral("192.168.1.20")});
const NetworkSnapshot otherWifi({QStringLiteral("wifi")}, {QStringLiteral("10.0.0.7")});
} // namespace

TEST_F(BridgeRuntimeReachability, LosingTheNetworkGoesOfflineAtOnce)
{
    pair();
    givePrinter();
    startAndSettle();
    ASSERT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    const int before = notifications;

    // Nothing is settled or advanced after this, so the checks below hold only if the change is
    // handled before `moveTo` returns.
    monitor->moveTo(offlineSnapshot);

    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::offline);
    EXPECT_TRUE(runtime->reachablePrinterIds().isEmpty());
    EXPECT_FALSE(runtime->knownPrinters().first().reachable);
    EXPECT_FALSE(runtime->knownPrinters().first().sourceAddress.has_value());
    EXPECT_EQ(runtime->log().first(), "09:00:00  Network lost — no printer can be reached.");
    EXPECT_GT(notifications, before);
}

TEST_F(BridgeRuntimeReachability, ALinkThatGoesDownIsNamedOnceAndThePrintersBehindItAreLostAtOnce)
{
    // Printer 1 answers from the wired address, printer 2 over Wi-Fi.
    monitor->moveTo(NetworkSnapshot({"ethernet", "wifi"}, {"192.168.1.20", "10.0.0.7"}));
    pair();
    givePrinter(1);
    givePrinter(2, QStringLiteral("10.0.0.60"));
    // Gives printer 2 the Wi-Fi address as its source, so that losing the wired address affects
    // printer 1 alone.
    probe->routes.insert(2, QHostAddress(QStringLiteral("10.0.0.7")));
    startAndSettle();
    ASSERT_EQ(runtime->reachablePrinterIds(), (QList<qint64>{1, 2}));

    // The cable pulled out: printer 1 answered from the address that went with it, and is lost before the
    // probe that re-checks at once can tell.
    probe->routes.remove(1);
    // Keeps the new probe unfinished for 2 s, so the checks after `settle()` see what the runtime
    // concluded from the lost address, not from a probe result.
    probe->duration = 2s;
    const int probesBefore = probe->probes;
    // The third list names the links that are down; the log line takes `eth0` from it.
    monitor->moveTo(NetworkSnapshot({"wifi"}, {"10.0.0.7"}, {"eth0"}));
    settle();
    EXPECT_EQ(probe->probes, probesBefore + 1) << "re-checked at once";
    EXPECT_EQ(runtime->reachablePrinterIds(), QList<qint64>{2});
    EXPECT_FALSE(runtime->knownPrinters().first().sourceAddress.has_value());
    EXPECT_EQ(runtime->log().first(), "09:00:00  Network link lost on eth0 — re-checking printers.");
    EXPECT_EQ(runtime->activityLog().severities().first(), LogSeverity::warning);
    // Lets the slow probe end. The clock now stands at 09:00:02, the time that the later log lines
    // carry.
    scheduler->advance(2s);
    probe->duration = 0s;

    // Later changes name only the links they take down, and never leave empty parentheses.
    const struct {
        const char *name;
        NetworkSnapshot network;
        const char *line;
        LogSeverity severity;
    } changes[] = {
        {"another change, the cable still out", NetworkSnapshot({"wifi"}, {"10.0.0.7", "10.0.0.8"}, {"eth0"}),
         "Network changed (wifi) — re-checking printers.", LogSeverity::info},
        {"addresses without a known connection type", NetworkSnapshot({}, {"10.0.0.7"}, {"eth0"}),
         "Network changed — re-checking printers.", LogSeverity::info},
        {"the Wi-Fi gone too", NetworkSnapshot({}, {}, {"eth0", "wlan0"}),
         "Network lost (no link on wlan0) — no printer can be reached.", LogSeverity::warning},
    };
    // `eth0` stays in the list of downed links in all three changes, but it was already reported.
    // Only `wlan0` is new in the last one, so it alone is named.
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        monitor->moveTo(change.network);
        // Read before `settle()`, while the line about the change is still the newest. The text
        // contains a dash outside ASCII, hence `fromUtf8`.
        EXPECT_EQ(runtime->log().first(), QStringLiteral("09:00:02  ") + QString::fromUtf8(change.line));
        EXPECT_EQ(runtime->activityLog().severities().first(), change.severity);
        settle();
    }
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::offline);
    for (const QString &line : runtime->log())
        EXPECT_FALSE(line.contains(QStringLiteral("()"))) << line.toStdString();
}

TEST_F(BridgeRuntimeReachability, ANewNetworkIsProbedWithSettleWaitsAndDrainedOnceAPrinterAnswers)
{
    pair();
    givePrinter();
    startAndSettle();
    monitor->moveTo(offlineSnapshot);
    probe->routes.clear(); // nothing answers at first on the new network
    // Taken after the move to offline, so only probes made for the new network are counted.
    const int probesBefore = probe->probes;

    monitor->moveTo(otherWifi);
    EXPECT_EQ(runtime->log().first(), "09:00:00  Network changed (wifi) — re-checking printers.");
    settle();
    EXPECT_EQ(probe->probes, probesBefore + 1) << "first attempt at once";
    scheduler->advance(1200ms);
    EXPECT_EQ(probe->probes, probesBefore + 2) << "second after 1.2 s";

    // The printer begins to answer between the second attempt at 1.2 s and the third at 5.2 s, so
    // the third is the first that can find it.
    probe->routes.insert(1, QHostAddress(QStringLiteral("10.0.0.7")));
    scheduler->advance(4s);
    EXPECT_EQ(probe->probes, probesBefore + 3) << "third 4 s later";
    EXPECT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    EXPECT_EQ(server->calls.last(), "pull") << "drains as soon as a printer answers";
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(probe->requestedTimeouts, (std::vector<Duration>{2500ms, 2500ms, 2500ms}));

    // Long enough for the fourth attempt, which would come about 10 s after the third if no
    // printer had answered.
    scheduler->advance(20s);
    EXPECT_EQ(probe->requestedTimeouts.size(), 3u) << "no fourth settle attempt";
}

// The attempts fall at 0, 1.2, 5.2 and about 15 s, and the log line is written when the last one
// finds nothing.
TEST_F(BridgeRuntimeReachability, ASettleGivesUpAfterFourAttemptsAndSaysSo)
{
    pair();
    givePrinter();
    startAndSettle();
    probe->routes.clear();
    monitor->moveTo(otherWifi);
    scheduler->advance(16s);
    EXPECT_EQ(runtime->log().first(), "09:00:15  No printer answered on this network.");
}

TEST_F(BridgeRuntimeReachability, ANetworkChangeWhileStoppedIsIgnored)
{
    pair();
    givePrinter();
    startAndSettle();
    runToEnd(*scheduler, runtime->stop());
    // Both baselines are taken after the stop, so whatever the stop itself logged does not count.
    const QStringList logBefore = runtime->log();
    const int probesBefore = probe->probes;

    monitor->moveTo(offlineSnapshot);
    monitor->moveTo(otherWifi);
    // Longer than the 15 s of a full settle, so an attempt that had been scheduled would show.
    scheduler->advance(20s);

    EXPECT_EQ(runtime->log(), logBefore);
    EXPECT_EQ(probe->probes, probesBefore);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
}

// The age counts from the probe itself: the drain at 11 s reuses the result without renewing it,
// so one second later it is 12 s old and a new probe is made.
TEST_F(BridgeRuntimeReachability, DrainsWithin12SecondsOnTheSameNetworkShareOneProbe)
{
    pair();
    givePrinter();
    startAndSettle();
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
    // Cleared before the start, so the startup probe already finds no printer.
    probe->routes.clear();
    startAndSettle();
    const QStringList callsBefore = server->calls;
    const BridgeStatus statusBefore = runtime->currentStatus();

    runToEnd(*scheduler, runtime->drainQueue().wait());

    // Compares the whole list of calls, so a request of some other kind would be noticed as well
    // as a pull.
    EXPECT_EQ(server->calls, callsBefore);
    EXPECT_EQ(runtime->currentStatus(), statusBefore);
}
