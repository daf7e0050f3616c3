/*
 * Drives queue drains from pull to acknowledgement against a scripted server. Pull answers queued
 * on the server are claimed by the runtime and end up in `deliveries`, `server->acks`, the log and
 * the status, which the tests then check. Time moves only when a test advances the shared
 * scheduler, so waits and back-offs can be checked to the millisecond. Except for the routing
 * test, which writes the runtime's state directly, each test pairs, adds a printer and starts the
 * runtime before it queues work.
 */
#include "support/runtime_fixture.h"

#include <algorithm>

#include <map>

using namespace std::chrono_literals;

using BridgeRuntimePipeline = RuntimeFixture;

namespace {

// Ties `reachable` to the presence of a source address, so a printer built here cannot have one
// without the other.
BridgePrinter printerWithRoute(qint64 id, const QString &ip, std::optional<QHostAddress> source)
{
    BridgePrinter printer;
    printer.id = id;
    printer.ip = ip;
    printer.reachable = source.has_value();
    printer.sourceAddress = std::move(source);
    return printer;
}

} // namespace

TEST_F(BridgeRuntimePipeline, RoutesByPrinterIdOrElseByAddressAndNeverBindsToTheAnyAddress)
{
    const QHostAddress wifi(QStringLiteral("192.168.1.20"));
    const QHostAddress vpn(QStringLiteral("10.8.0.2"));
    // Printers 1 and 2 share an address but not a route, so only the id can select the VPN source.
    // Printers 3 and 4 share the other address with the unbound one listed first, so a lookup by
    // address has to pass over 3 to find 4.
    BridgeRuntimeTestAccess::printers(*runtime) = {
        printerWithRoute(1, QStringLiteral("192.168.1.50"), wifi),
        printerWithRoute(2, QStringLiteral("192.168.1.50"), vpn),
        printerWithRoute(3, QStringLiteral("10.9.0.9"), PrinterProbe::unbound()),
        printerWithRoute(4, QStringLiteral("10.9.0.9"), vpn)};
    struct Case {
        const char *name;
        std::optional<qint64> printerId;
        QString address;
        // None means that the job is still delivered, but without a source address to bind to.
        // This holds for printer 9 too, which is not in the list.
        std::optional<QHostAddress> expected;
    };
    // Each case a job of its own: a job printed once is never printed again.
    qint64 nextJob = 70;
    for (const Case &c :
         {Case{"by id", 2, "192.168.1.50", vpn}, Case{"by id, the address is not consulted", 1, "10.9.0.9", wifi},
          Case{"by address, first match", std::nullopt, "192.168.1.50", wifi},
          Case{"unbound is passed over for the next match", std::nullopt, "10.9.0.9", vpn},
          Case{"unbound only", 3, "10.9.0.9", std::nullopt},
          Case{"unknown printer", 9, "192.168.1.99", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        PrintJob printJob = job(nextJob++, 0, c.address);
        // Set after `job()` so that each case decides by itself whether the job names a printer or
        // leaves the choice to its address.
        printJob.printerId = c.printerId;
        server->pullAnswers.push_back({printJob});
        BridgeRuntimeTestAccess::api(*runtime) = server;
        // Presents a reachability result as just taken on the current network, so the drain can
        // use it as fresh. The list must not be empty, since a drain with no reachable printer
        // makes no server call.
        BridgeRuntimeTestAccess::reachableIds(*runtime) = {1};
        BridgeRuntimeTestAccess::reachabilityCheckedAt(*runtime) = scheduler->monotonicNow();
        BridgeRuntimeTestAccess::reachabilityNetworkKey(*runtime) = monitor->current().key();
        deliveries.clear();
        runToEnd(*scheduler, runtime->drainQueue().wait());
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].source, c.expected);
    }
    BridgeRuntimeTestAccess::api(*runtime).reset();
}

// An address of spaces only counts as no address. The job is acknowledged as failed and nothing is
// delivered, while the bridge itself stays idle because one bad job says nothing about the
// connection.
TEST_F(BridgeRuntimePipeline, AJobWithABlankAddressFailsWithoutAConnection)
{
    pair();
    givePrinter();
    startAndSettle();
    PrintJob blank = job(12, 1, QStringLiteral("   "));
    server->pullAnswers.push_back({blank});

    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_TRUE(deliveries.empty());
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_FALSE(server->acks[0].success);
    EXPECT_EQ(server->acks[0].error, QString("No reachable address for this printer."));
    EXPECT_EQ(runtime->log().first(), "09:00:00  Job 12 has no printer address");
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
}

TEST_F(BridgeRuntimePipeline, RequestsAfterThePullWentOutGetOneMoreDrainRightAfterIt)
{
    pair();
    givePrinter();
    startAndSettle();
    // With one second of latency the pull is still under way at 500 ms, when the later requests
    // arrive. It is set after the start so that only the drains are slowed.
    server->latency = 1s;
    // One answer for each pull: job 2 can only arrive if a second pull is made.
    server->pullAnswers = {{job(1)}, {job(2)}};

    // Requests made in the same turn share the pull that has not left yet.
    const SharedPending<> first = runtime->drainQueue();
    // Equal handles mean that the caller joined the running drain and did not start another.
    EXPECT_TRUE(runtime->drainQueue() == first);
    settle();
    scheduler->advance(500ms);
    // Later ones may be about a job that pull did not see: one more drain follows, however many they are.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(runtime->drainQueue() == first);
    // Waits on the first handle, which is expected to cover the follow-up drain as well: once it
    // is done, both pulls have been made and both jobs acknowledged.
    Started<void> waiting(first.wait());
    scheduler->advance(10s);

    ASSERT_TRUE(waiting.isDone());
    EXPECT_EQ(server->calls.count("pull"), 2);
    ASSERT_EQ(deliveries.size(), 2u);
    ASSERT_EQ(server->acks.size(), 2u);
    EXPECT_EQ(server->acks[1].jobId, 2);
    EXPECT_FALSE(runtime->isDraining());

    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(server->calls.count("pull"), 3) << "after the drains ended, a request starts a new one";
}

// An acknowledgement that fails without a status, or with 503, 408 or 429, is sent again, while a
// 409 is final. Whatever happens to the report, the job is delivered once and its outcome stays a
// success.
TEST_F(BridgeRuntimePipeline, ASuccessReportThatGoesUnansweredIsRepeatedAndNeverTurnedIntoAFailure)
{
    const BridgeApiException unanswered(QStringLiteral("Could not reach the server."));
    const BridgeApiException overloaded(QStringLiteral("Busy"), 503);
    const BridgeApiException conflict(QStringLiteral("Print job 1 is not claimed by this device."), 409);
    const BridgeApiException timedOut(QStringLiteral("Request Timeout"), 408);
    const BridgeApiException tooMany(QStringLiteral("Too Many Requests"), 429);
    const struct {
        const char *name;
        std::vector<BridgeApiException> failures;
        // Counts all tries, the failed ones included. Two failures followed by an answer make 3; a
        // refusal ends at 1; four failures use up all 4 tries.
        int attempts;
        const char *lastLog;
        BridgeStatus status;
    } cases[] = {
        {"answered at the third try", {unanswered, unanswered}, 3, "Printed job %1", BridgeStatus::idle},
        {"a 5xx is not an answer either", {overloaded}, 2, "Printed job %1", BridgeStatus::idle},
        {"408 means try again", {timedOut}, 2, "Printed job %1", BridgeStatus::idle},
        {"429 means try again", {tooMany, tooMany}, 3, "Printed job %1", BridgeStatus::idle},
        {"refused: repeating changes nothing",
         {conflict},
         1,
         "Job %1: the server refused its outcome: Print job 1 is not claimed by this device.",
         BridgeStatus::idle},
        // Last: its outcome stays in the outbox and goes again on the outbox's own back-off.
        {"never answered",
         {unanswered, unanswered, unanswered, unanswered},
         4,
         "Job %1 printed, but the server could not be told.",
         BridgeStatus::offline},
    };
    qint64 nextJob = 1; // each case a job of its own: a job printed once is never printed again
    pair();
    givePrinter();
    startAndSettle();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The counters and lists belong to the fixture and would otherwise carry over from the
        // case before.
        server->ackAttempts = 0;
        server->acks.clear();
        deliveries.clear();
        server->ackFailures.assign(c.failures.begin(), c.failures.end());
        const qint64 id = nextJob++;
        server->pullAnswers.push_back({job(id)});
        // The clock is then brought to 3.6 s after this moment, however long the drain took. The
        // repeats fall at 0.5, 1.5 and 3.5 s, so the fourth try has been made by then.
        const QDateTime began = scheduler->now();

        runToEnd(*scheduler, runtime->drainQueue().wait());
        // The ticket's lane is done at once; the outcome's repeats run on their own, 0.5, 1 and 2 s apart.
        scheduler->advance(std::chrono::milliseconds(3600 - began.msecsTo(scheduler->now())));

        EXPECT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(server->ackAttempts, c.attempts);
        for (const auto &ack : server->acks)
            EXPECT_TRUE(ack.success) << "a printed job is never reported as failed";
        // The newest entry comes first in the log. Comparing only its end leaves out the time,
        // which differs from case to case.
        EXPECT_TRUE(runtime->log().first().endsWith(QString::fromLatin1(c.lastLog).arg(id)))
            << runtime->log().first().toStdString();
        EXPECT_EQ(runtime->currentStatus(), c.status);
    }
}

TEST_F(BridgeRuntimePipeline, WhenTheServerStopsAnsweringMidDrainEveryClaimedJobPrintsAndItsOutcomeStaysOwed)
{
    pair();
    givePrinter();
    startAndSettle();
    // Job 1 is told; from then on the server leaves every acknowledgement unanswered for a while. The
    // claimed jobs are not left in the server's claim: each prints, and its outcome waits in the outbox.
    server->ackAnswered = {true};
    // Twelve unanswered tries are the four tries of each of jobs 2, 3 and 4. Once they are used
    // up, the next try from the outbox gets through.
    server->ackAnswered.insert(server->ackAnswered.end(), 12, false);
    server->pullAnswers.push_back({job(1), job(2), job(3), job(4)});
    const QDateTime began = scheduler->now();

    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 4u);
    // The first repeat comes after 0.5 s, so a drain that waited for even one of them would exceed
    // this bound.
    EXPECT_LE(began.msecsTo(scheduler->now()), 100) << "no ticket waits for an earlier one's acknowledgement";
    // Goes past the last repeat at 3.5 s, which leaves the three outcomes to the outbox.
    scheduler->advance(4s);
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 1);
    EXPECT_EQ(outbox->waiting(), 3);
    EXPECT_TRUE(runtime->log().filter("was not printed").isEmpty());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::offline);

    // The server answers again: each owed outcome goes on its own back-off, as printed, and nothing prints twice.
    scheduler->advance(2min);
    std::vector<qint64> told;
    for (const auto &ack : server->acks) {
        EXPECT_TRUE(ack.success) << "a printed job is never reported as failed";
        told.push_back(ack.jobId);
    }
    // The order in which the owed outcomes arrive is not part of what is checked, so the ids are
    // sorted first.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<qint64>{1, 2, 3, 4}));
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
}

// Job 41 prints from 0 to 7 s and job 42 from 7 to 14 s. The stop begins at 1 s and waits 9 s, so
// it ends at 10 s in the middle of job 42, with job 43 claimed but not started.
TEST_F(BridgeRuntimePipeline, AStopDuringADrainPullsNothingMoreAndHandsBackWhatItCouldNotStart)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(41), job(42), job(43)});
    // Stays queued as bait: a further pull, such as one caused by the notice during the stop,
    // would fetch it.
    server->pullAnswers.push_back({job(44)});
    printDuration = 7s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);

    Started<void> stopping(runtime->stop());
    runtime->drainQueue(); // a notice during the stop
    scheduler->advance(8900ms);
    EXPECT_FALSE(clients.at(0)->isClosed()) << "the client stays open while the stop waits for the drain";
    ASSERT_EQ(server->acks.size(), 1u) << "claimed jobs go on printing while the stop waits";
    EXPECT_TRUE(server->acks[0].success);

    scheduler->advance(100ms); // the wait runs out while job 42 prints: job 43 goes back
    ASSERT_TRUE(stopping.isDone());
    EXPECT_TRUE(clients.at(0)->isClosed());
    ASSERT_EQ(server->acks.size(), 2u);
    EXPECT_EQ(server->acks[1].jobId, 43);
    EXPECT_FALSE(server->acks[1].success);
    // `unreachable` marks a job as handed back, in contrast to one that failed for good.
    EXPECT_TRUE(server->acks[1].unreachable);
    EXPECT_EQ(runtime->log().first(), "09:00:10  Job 43: handed back, the bridge is stopping.");

    // Lets job 42 finish at 14 s. It counts as a delivery, but its outcome is not among the
    // acknowledgements because the client was closed at 10 s.
    scheduler->advance(60s);
    ASSERT_TRUE(drain.isDone());
    EXPECT_EQ(server->calls.count("pull"), 1) << "nothing is pulled once a stop began";
    EXPECT_EQ(deliveries.size(), 2u) << "job 43 was never printed";
    EXPECT_EQ(server->acks.size(), 2u) << "the closed client takes no more reports";
}

TEST_F(BridgeRuntimePipeline, AJobThatCannotBeReadFailsAloneAndTheOthersPrint)
{
    pair();
    givePrinter();
    startAndSettle();
    // An unreadable job with an id can be acknowledged as failed. One without an id leaves nothing
    // to acknowledge, so it appears only in the log: four entries give three acknowledgements.
    server->pullAnswers.push_back({job(1), UnreadableJob{5, QStringLiteral("a job's \"printer\" must be an object")},
                                   UnreadableJob{std::nullopt, QStringLiteral("a job needs an \"id\"")}, job(2)});

    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_EQ(deliveries.size(), 2u);
    ASSERT_EQ(server->acks.size(), 3u);
    // Looked up by job id so that the test does not depend on the order in which the
    // acknowledgements arrived.
    std::map<qint64, FakeBridgeApi::Ack> acks;
    for (const FakeBridgeApi::Ack &ack : server->acks)
        acks.emplace(ack.jobId, ack);
    ASSERT_EQ(acks.count(5), 1u);
    EXPECT_FALSE(acks.at(5).success);
    EXPECT_FALSE(acks.at(5).unreachable);
    EXPECT_EQ(acks.at(5).error, QString("The job could not be read: a job's \"printer\" must be an object"));
    EXPECT_TRUE(acks.at(1).success && acks.at(2).success);
    EXPECT_TRUE(runtime->log().contains("09:00:00  A job from the server could not be read: a job needs an \"id\""));
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
}

// Text that is not valid base64 fails its own job for good, without handing it back, and the next
// job of the same pull still prints.
TEST_F(BridgeRuntimePipeline, BadJobBytesFailTheJobAndTheDrainGoesOn)
{
    pair();
    givePrinter();
    startAndSettle();
    PrintJob broken = job(3);
    broken.escpos = QStringLiteral("not base64!");
    server->pullAnswers.push_back({broken, job(4)});

    runToEnd(*scheduler, runtime->drainQueue().wait());

    ASSERT_EQ(server->acks.size(), 2u);
    EXPECT_FALSE(server->acks[0].success);
    EXPECT_FALSE(server->acks[0].unreachable);
    EXPECT_TRUE(server->acks[1].success);
    // Entry 0 is the newest and belongs to job 4, so job 3's failure is one further down.
    EXPECT_TRUE(runtime->log().at(1).startsWith("09:00:00  Job 3 failed: "));
}
