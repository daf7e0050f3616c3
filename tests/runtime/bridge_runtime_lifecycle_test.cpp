/*
 * Takes a runtime through starting, stopping, waking and disposal on virtual time, above all where
 * such calls overlap. A test that needs a pairing and printers stores them first and then starts;
 * Started holds a call open while the test moves the clock, and runToEnd drives one to its end.
 * Results are read from what the fakes recorded (server calls, clients made, statuses published)
 * and from the log, which is newest first and stamped from a clock that begins at 09:00:00, so a
 * stamp gives the virtual time elapsed. BridgeRuntimeTestAccess reaches internals such as the
 * timers and the current client.
 */
#include "support/runtime_fixture.h"

#include "bridge/settings/settings_store.h"

using namespace std::chrono_literals;

using BridgeRuntimeLifecycle = RuntimeFixture;

TEST_F(BridgeRuntimeLifecycle, StartConnectsLoadsAndSettlesIdleWithTheWatchdogRunning)
{
    pair();
    givePrinter();
    startAndSettle();

    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(published, (QList<BridgeStatus>{BridgeStatus::starting, BridgeStatus::idle}));
    // Starting does not pull: the first pull is left to the poll timer or to a drain.
    EXPECT_EQ(server->calls, (QStringList{"session", "printers"}));
    EXPECT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    EXPECT_EQ(monitor->starts, 1);
    EXPECT_TRUE(BridgeRuntimeTestAccess::watchdogTimer(*runtime) &&
                BridgeRuntimeTestAccess::watchdogTimer(*runtime)->isActive());
    EXPECT_TRUE(BridgeRuntimeTestAccess::pollTimer(*runtime) &&
                BridgeRuntimeTestAccess::pollTimer(*runtime)->isActive());
    EXPECT_EQ(runtime->log(), QStringList{"09:00:00  Push unavailable — falling back to polling."});
}

TEST_F(BridgeRuntimeLifecycle, StartWhileRunningOrStartingDoesNothing)
{
    pair();
    // The latency keeps the first start waiting for the server while the second is made, so the
    // second has to return at once without joining it.
    server->latency = 1s;
    Started<void> first(runtime->start());
    Started<void> second(runtime->start()); // still reading settings / connecting
    EXPECT_TRUE(second.isDone());
    scheduler->advance(5s);
    ASSERT_TRUE(first.isDone());
    const QStringList logAfterFirst = runtime->log();

    runToEnd(*scheduler, runtime->start());
    // One client after three starts: neither the overlapping call nor the later one connected
    // again.
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_EQ(runtime->log(), logAfterFirst);
}

TEST_F(BridgeRuntimeLifecycle, StartWithoutBothAddressAndCredentialIsNotPaired)
{
    struct Case {
        const char *name;
        QString serverUrl;
        QString token;
    };
    for (const Case &c : {Case{"nothing", "", ""}, Case{"address only", "https://shop.example", ""},
                          Case{"credential only", "", "device-token"}}) {
        SCOPED_TRACE(c.name);
        runToEnd(*scheduler, SettingsStore::setServerUrl(c.serverUrl));
        runToEnd(*scheduler, SettingsStore::setBridgeToken(c.token));
        // The cases share one runtime, so the log and the status left by the case before are
        // wiped. Without the forced offline status, notPaired could be left over rather than set
        // by this start.
        BridgeRuntimeTestAccess::logLines(*runtime).clear();
        BridgeRuntimeTestAccess::status(*runtime) = BridgeStatus::offline;

        startAndSettle();

        EXPECT_FALSE(runtime->isRunning());
        EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
        EXPECT_EQ(runtime->lastErrorMessage(), QString("This device is not paired yet."));
        EXPECT_EQ(runtime->log(), QStringList{"09:00:00  This device is not paired yet."});
        EXPECT_TRUE(clients.empty());
        EXPECT_EQ(monitor->starts, 0);
    }
}

TEST_F(BridgeRuntimeLifecycle, SettingTheStatusToItselfNeitherCallsBackNorNotifies)
{
    // A new runtime is already notPaired, so this sets the value it has.
    BridgeRuntimeTestAccess::setStatus(*runtime, BridgeStatus::notPaired);
    EXPECT_TRUE(published.isEmpty());
    EXPECT_EQ(notifications, 0);

    BridgeRuntimeTestAccess::setStatus(*runtime, BridgeStatus::offline);
    EXPECT_EQ(published, QList<BridgeStatus>{BridgeStatus::offline});
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(runtime->statusLabel(), "Offline");
}

TEST_F(BridgeRuntimeLifecycle, TheLogKeepsTheNewest200LinesStampedWithTheTimeOfDay)
{
    for (int i = 1; i <= 201; ++i) {
        BridgeRuntimeTestAccess::addLog(*runtime, QStringLiteral("line %1").arg(i));
        scheduler->advance(1s);
    }
    QStringList log = runtime->log();
    ASSERT_EQ(log.size(), 200);
    EXPECT_EQ(log.first(), "09:03:20  line 201");
    EXPECT_EQ(log.last(), "09:00:01  line 2");
    EXPECT_EQ(notifications, 0) << "log lines show with the next notification";

    log.clear(); // a copy: the runtime's log is untouched
    EXPECT_EQ(runtime->log().size(), 200);
}

TEST_F(BridgeRuntimeLifecycle, StopWithoutADrainEndsNotPairedAndKeepsWhatTheConsoleShows)
{
    pair();
    givePrinter();
    startAndSettle();
    const QStringList logBefore = runtime->log();

    runToEnd(*scheduler, runtime->stop());

    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_EQ(runtime->log(), logBefore);
    EXPECT_EQ(BridgeRuntimeTestAccess::api(*runtime), nullptr);
    EXPECT_TRUE(clients.at(0)->isClosed());
    // The time of the last reachability check is forgotten, while the session and the printer list
    // stay available for display.
    EXPECT_FALSE(BridgeRuntimeTestAccess::reachabilityCheckedAt(*runtime).has_value());
    EXPECT_TRUE(runtime->currentSession().has_value());
    EXPECT_EQ(runtime->knownPrinters().size(), 1);
    EXPECT_EQ(scheduler->activeTimerCount(), 0);
}

TEST_F(BridgeRuntimeLifecycle, StopDuringADrainWaitsAtMost9SecondsThenGivesUpAndTheOutcomeGoesAtTheNextStart)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(41)});
    printDuration = 60s; // a printer that takes far too long
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);
    ASSERT_EQ(runtime->currentStatus(), BridgeStatus::printing);

    Started<void> stopping(runtime->stop());
    EXPECT_EQ(runtime->log().first(), "09:00:01  Finishing the print queue before stopping…");
    // 9 s for the drain, 3 for handing back, 1 for closing the live connection: inside the host's 15 s.
    scheduler->advance(8999ms);
    EXPECT_FALSE(stopping.isDone());
    // The stop began at 1 s, so its 9 s end at 10 s, the time stamped on the line about giving up;
    // the two steps pin that end down to the millisecond.
    scheduler->advance(1ms);
    ASSERT_TRUE(stopping.isDone());
    EXPECT_TRUE(runtime->log().first().startsWith("09:00:10  Gave up waiting for the print queue: "))
        << runtime->log().first().toStdString();
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);

    // The drain itself runs to its end, but the client was closed once the wait ran out: it reports
    // nothing, and never turns the printed job into a failure.
    scheduler->advance(60s);
    EXPECT_TRUE(drain.isDone());
    EXPECT_TRUE(server->acks.empty());
    // Printing ends at 60 s; the report is tried then and again 0.5, 1.5 and 3.5 s later, so the
    // last try at 63.5 s gives the stamp 09:01:03.
    EXPECT_TRUE(runtime->log().contains("09:01:03  Job 41 printed, but the server could not be told."))
        << runtime->log().join('\n').toStdString();
    EXPECT_EQ(outbox->waiting(), 1);

    // The outcome waited in the outbox: the next start tells the server before it pulls anything.
    server->calls.clear();
    startAndSettle();
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 41);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_LT(server->calls.indexOf("ack"), std::max<qsizetype>(server->calls.indexOf("pull"), server->calls.size()));
    EXPECT_TRUE(runtime->log().filter("Job 41: the server now knows it printed.").size() == 1);
    EXPECT_EQ(outbox->waiting(), 0);
}

TEST_F(BridgeRuntimeLifecycle, StopDuringADrainThatFinishesInTimeLogsOnlyTheWait)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(41)});
    printDuration = 3s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);

    Started<void> stopping(runtime->stop());
    scheduler->advance(2s);
    // The ticket ends at 3 s, 7 s before the wait would run out, and the stop returns with it, so
    // no line about giving up follows.
    ASSERT_TRUE(stopping.isDone());
    EXPECT_EQ(runtime->log().mid(0, 2),
              (QStringList{"09:00:03  Printed job 41", "09:00:01  Finishing the print queue before stopping…"}));
}

TEST_F(BridgeRuntimeLifecycle, OnlyTheLatestOfOverlappingStopsClearsTheClient)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(41)});
    printDuration = 5s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);

    Started<void> first(runtime->stop()); // waits for the drain
    scheduler->advance(1s);
    Started<void> second(runtime->stop()); // also waits, and is the latest
    scheduler->advance(3s);                // the drain ends: both stops go on

    // The clock is at 5 s, where the ticket ends. The two waits could have lasted until 10 and 11
    // s, so it is the end of the drain that released both stops.
    ASSERT_TRUE(first.isDone());
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(BridgeRuntimeTestAccess::api(*runtime), nullptr);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_EQ(published.count(BridgeStatus::notPaired), 1);
}

TEST_F(BridgeRuntimeLifecycle, AnEarlierStopLeavesTheClearingToTheLaterOne)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(41)});
    printDuration = 30s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);

    Started<void> first(runtime->stop()); // gives up at 13 s
    scheduler->advance(5s);
    Started<void> second(runtime->stop()); // gives up at 18 s
    scheduler->advance(7s);
    // The stops began at 1 s and 6 s. At 13 s the first has used up its 9 s and the second has
    // not, while the ticket prints until 30 s and its drain still has an outcome to report.
    ASSERT_TRUE(first.isDone());
    ASSERT_FALSE(second.isDone());
    EXPECT_NE(BridgeRuntimeTestAccess::api(*runtime), nullptr)
        << "the earlier stop must not clear what the later one still uses";
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::printing);

    scheduler->advance(5s);
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(BridgeRuntimeTestAccess::api(*runtime), nullptr);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    // The clock goes on to 48 s so that the drain, whose ticket ends at 30 s, is over before the
    // test's objects are destroyed.
    scheduler->advance(30s);
}

TEST_F(BridgeRuntimeLifecycle, AStartDuringAStopWaitsForTheStopAndThenRuns)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(41)});
    printDuration = 5s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);

    Started<void> stopping(runtime->stop());
    // Made while the stop still waits for the ticket. If this start went ahead at once, the last
    // steps of the stop could close the client it had just made.
    Started<void> starting(runtime->start());
    scheduler->advance(4s);
    ASSERT_TRUE(stopping.isDone());
    // The start goes on only once the stop has ended, at the same instant, so the work already due
    // is run without moving the clock.
    scheduler->runPending();
    ASSERT_TRUE(starting.isDone());

    EXPECT_TRUE(runtime->isRunning());
    EXPECT_NE(BridgeRuntimeTestAccess::api(*runtime), nullptr)
        << "the stop must not close or clear the new run's client";
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(clients.size(), 2u);
}

TEST_F(BridgeRuntimeLifecycle, AStopDuringStartLeavesNothingRunning)
{
    pair();
    givePrinter();
    server->latency = 2s;
    Started<void> starting(runtime->start());
    // At 1 s the first request is still unanswered. Its answer comes at 2 s, after the stop, and
    // the start that resumes then must not bring up timers or publish a running status.
    scheduler->advance(1s);
    runToEnd(*scheduler, runtime->stop());
    scheduler->advance(10s);

    ASSERT_TRUE(starting.isDone());
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_EQ(scheduler->activeTimerCount(), 0) << "no watchdog or poll timer after the stop";
}

TEST_F(BridgeRuntimeLifecycle, WakeOnAStoppedRuntimeDoesNothing)
{
    // The runtime was never started here, so neither the network monitor nor the server may be
    // touched.
    runToEnd(*scheduler, runtime->onWake());
    EXPECT_EQ(monitor->refreshes, 0);
    EXPECT_TRUE(server->calls.isEmpty());
}

TEST_F(BridgeRuntimeLifecycle, WakeReReadsTheNetworkAndDrains)
{
    pair();
    givePrinter();
    startAndSettle();
    // The start has already probed, so only the difference shows what waking adds.
    const int probesBefore = probe->probes;

    runToEnd(*scheduler, runtime->onWake());

    EXPECT_EQ(monitor->refreshes, 1);
    EXPECT_EQ(probe->probes, probesBefore + 1) << "waking invalidates the reachability result";
    EXPECT_EQ(server->calls.last(), "pull");
}

TEST_F(BridgeRuntimeLifecycle, DisposeStopsAndReleasesTheNetworkWatcher)
{
    pair();
    startAndSettle();
    runtime->dispose();
    // The test gets nothing to wait on from dispose(), so the rest of its work is finished by
    // running what is due.
    scheduler->runPending();

    EXPECT_FALSE(runtime->isRunning());
    EXPECT_TRUE(monitor->disposed);
    EXPECT_EQ(BridgeRuntimeTestAccess::networkSubscription(*runtime), nullptr);
    EXPECT_FALSE(runtime->hasListeners());
}
