/*
 * Checks when the runtime polls, retries, re-checks and gives up, by stepping a virtual clock and
 * counting calls on a fake server. Poll intervals depend on whether push is up, failed refreshes
 * wait longer each time up to a ceiling, and a refused credential ends the run. The last tests
 * drive the watchdog, whose tick notices sleep and a long spell without success. Scripted failures
 * must be queued before the time that uses them is advanced.
 */
#include "support/runtime_fixture.h"

#include "bridge/settings/settings_store.h"

using namespace std::chrono_literals;

using BridgeRuntimeCadence = RuntimeFixture;

namespace {
int pullsIn(const QStringList &calls)
{
    return static_cast<int>(calls.count(QStringLiteral("pull")));
}
} // namespace

TEST_F(BridgeRuntimeCadence, PollsAtTheServersIntervalsAndDrainsAtOnceWhenPushReturns)
{
    pair();
    givePrinter();
    enablePush();
    server->poll_ = PollPolicy(300s, 15s);
    startAndSettle();
    ASSERT_TRUE(runtime->isPushConnected());
    EXPECT_EQ(pushes.at(0)->connectedWith, "device-token");

    // One second short of the interval, then the last second: together they pin the poll to
    // exactly 300 s, not just to at most 300 s.
    scheduler->advance(299s);
    EXPECT_EQ(pullsIn(server->calls), 0);
    scheduler->advance(1s);
    EXPECT_EQ(pullsIn(server->calls), 1) << "push up: every 300 s";

    pushes.at(0)->goesDown();
    EXPECT_FALSE(runtime->isPushConnected());
    // Only 15 s pass here, so the 300 s wait already under way must give way to the shorter one
    // when push drops.
    scheduler->advance(15s);
    EXPECT_EQ(pullsIn(server->calls), 2) << "push down: every 15 s";

    pushes.at(0)->goesUp();
    settle();
    EXPECT_EQ(pullsIn(server->calls), 3) << "a returning connection drains what queued meanwhile";
}

TEST_F(BridgeRuntimeCadence, WithoutAPolicyFromTheServerTheIntervalsAre120And20Seconds)
{
    pair();
    givePrinter();
    enablePush();
    // Push starts down so that the 20 s interval is seen first; goesUp() then brings the 120 s one
    // into play.
    pushComesUp = false;
    startAndSettle();
    scheduler->advance(20s);
    EXPECT_EQ(pullsIn(server->calls), 1);
    pushes.at(0)->goesUp();
    settle();
    // Counted after the reconnect has made its own drain, so that the next 119 s and 1 s measure
    // only the following poll.
    const int afterReconnect = pullsIn(server->calls);
    scheduler->advance(119s);
    EXPECT_EQ(pullsIn(server->calls), afterReconnect);
    scheduler->advance(1s);
    EXPECT_EQ(pullsIn(server->calls), afterReconnect + 1);
}

TEST_F(BridgeRuntimeCadence, OnlyPrintNoticesDrain)
{
    pair();
    givePrinter();
    enablePush();
    startAndSettle();
    pushes.at(0)->announce(RealtimePurpose::unknown);
    settle();
    EXPECT_EQ(pullsIn(server->calls), 0);

    pushes.at(0)->announce(RealtimePurpose::print);
    settle();
    EXPECT_EQ(pullsIn(server->calls), 1);
    EXPECT_TRUE(runtime->log().contains("09:00:00  Push: print job queued"));
}

TEST_F(BridgeRuntimeCadence, FailedRefreshesBackOffUpTo300SecondsAndASuccessStartsAgain)
{
    pair();
    givePrinter();
    // Seven failures serve attempts 1 to 7, the first being the start itself, so attempt 8 is the
    // one that succeeds.
    for (int i = 0; i < 7; ++i)
        server->sessionFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));
    startAndSettle();

    QList<qint64> waits;
    QDateTime last = scheduler->now();
    for (int attempt = 2; attempt <= 8; ++attempt) {
        const auto before = server->calls.count(QStringLiteral("session"));
        // Steps by 1 s until another session call shows, so each wait is measured to the second.
        while (server->calls.count(QStringLiteral("session")) == before)
            scheduler->advance(1s);
        waits << last.secsTo(scheduler->now());
        last = scheduler->now();
    }
    EXPECT_EQ(waits, (QList<qint64>{5, 15, 30, 60, 120, 300, 300}));
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle) << "the eighth attempt succeeds";
    EXPECT_EQ(BridgeRuntimeTestAccess::retryIndex(*runtime), 0);
    const QStringList retries = runtime->log().filter(QStringLiteral("Retrying in"));
    EXPECT_EQ(retries.size(), 7);
    // The log is newest first, so last() is the earliest retry line, 5 s, and first() the latest,
    // 300 s.
    EXPECT_TRUE(retries.last().endsWith("Retrying in 5s."));
    EXPECT_TRUE(retries.first().endsWith("Retrying in 300s."));

    server->sessionFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));
    runToEnd(*scheduler, runtime->refresh());
    EXPECT_TRUE(runtime->log().first().endsWith("Retrying in 5s."));
}

TEST_F(BridgeRuntimeCadence, AnAuthorisationFailureStopsPollingAndRetrying)
{
    pair();
    givePrinter();
    server->sessionFailures.push_back(BridgeApiException(QStringLiteral("Unauthenticated."), 401));
    startAndSettle();

    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_EQ(runtime->lastErrorMessage(),
              QString("This device is no longer authorised. Pair it again from the web app."));
    EXPECT_EQ(runtime->log().filter("Retrying").size(), 0);
    // No timer of any kind may remain, since one left over could wake a bridge that has stopped.
    EXPECT_EQ(scheduler->activeTimerCount(), 0);
}

TEST_F(BridgeRuntimeCadence, ServerErrorsAreWarningsARefusedCredentialAnErrorWithDebugLinesOutsideTheClientErrorRange)
{
    struct Case {
        std::optional<int> status;
        BridgeStatus expected;
        int debugLines;
        LogSeverity severity;
    };
    for (const Case &c : {Case{500, BridgeStatus::offline, 1, LogSeverity::warning},
                          Case{404, BridgeStatus::offline, 0, LogSeverity::warning},
                          Case{std::nullopt, BridgeStatus::offline, 0, LogSeverity::warning},
                          Case{403, BridgeStatus::notPaired, 0, LogSeverity::error}}) {
        SCOPED_TRACE(c.status.value_or(0));
        debug.clear();
        // This test calls fail() directly without starting the runtime, so the running flag is set
        // by hand for each case.
        BridgeRuntimeTestAccess::running(*runtime) = true;
        BridgeRuntimeTestAccess::fail(*runtime, BridgeApiException(QStringLiteral("boom"), c.status));
        EXPECT_EQ(runtime->currentStatus(), c.expected);
        EXPECT_EQ(debug.linesStartingWith("[bridge] server error ").size(), c.debugLines);
        if (c.debugLines) {
            EXPECT_EQ(debug.lines().first(), "[bridge] server error 500: boom");
        }
        EXPECT_EQ(runtime->log().first(), "09:00:00  " + *runtime->lastErrorMessage());
        EXPECT_EQ(runtime->activityLog().severities().first(), c.severity);
    }
}

TEST_F(BridgeRuntimeCadence, AWatchdogTickAfterSleepReChecksTheNetworkAndPrinters)
{
    pair();
    givePrinter();
    startAndSettle();
    scheduler->advance(60s); // a normal tick
    const int refreshesBefore = monitor->refreshes;

    scheduler->jump(10min); // the computer slept
    // The jump moves the clock without ticking along the way; the overdue tick then runs once and
    // finds the gap. 09:00:00 plus 60 s plus 10 min gives the 09:11:00 in the log line.
    scheduler->runPending();

    EXPECT_EQ(monitor->refreshes, refreshesBefore + 1);
    EXPECT_TRUE(runtime->log().contains("09:11:00  This device was asleep — re-checking the network and printers."));
}

TEST_F(BridgeRuntimeCadence, NothingSucceedingForSixMinutesRebuildsTheConnection)
{
    pair();
    givePrinter();
    const BridgeApiException unreachable(QStringLiteral("Could not reach the server."));
    // Twenty failures outlast the minute: with waits of 5, 15 and 30 s the refreshes fall at 0, 5,
    // 20 and 50 s.
    server->sessionFailures.assign(20, unreachable);
    server->printersFailures.assign(20, unreachable);
    startAndSettle();
    ASSERT_EQ(clients.size(), 1u);

    scheduler->advance(60s);

    EXPECT_TRUE(runtime->log().contains("09:01:00  Nothing has succeeded for 6m — rebuilding the connection."));
    EXPECT_EQ(clients.size(), 2u) << "a rebuild makes a new client";
    EXPECT_TRUE(clients[0]->isClosed());
    EXPECT_FALSE(clients[1]->isClosed());
}

TEST_F(BridgeRuntimeCadence, ARebuildAfterTheCredentialWasRemovedStops)
{
    pair();
    givePrinter();
    startAndSettle();
    runToEnd(*scheduler, SettingsStore::setBridgeToken(QString()));
    // Failing pulls keep the coming minute from recording a new success. The last one is set 400 s
    // back, already past the 6 min (360 s) limit, so the next tick rebuilds and finds no
    // credential.
    server->pullFailures.assign(10, BridgeApiException(QStringLiteral("Could not reach the server.")));
    BridgeRuntimeTestAccess::lastSuccessAt(*runtime) = scheduler->monotonicNow() - std::chrono::seconds(400);

    scheduler->advance(60s);

    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_FALSE(BridgeRuntimeTestAccess::rebuilding(*runtime));
}
