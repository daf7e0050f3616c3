// Outcomes travel per job, on virtual time: a stuck acknowledgement holds nothing but its own job, every
// pulled job ends printed, failed or handed back, a job is known by its bytes, a backlog drains and a
// failed pull is tried again within seconds.
#include "support/runtime_fixture.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

class BridgeRuntimeOutcomes : public RuntimeFixture {
protected:
    BridgeRuntimeOutcomes()
    {
        // No poll between the steps a test takes: every pull is one the test asked for.
        server->poll_ = PollPolicy(std::chrono::hours(1), std::chrono::hours(1));
    }
    void twoPrinters()
    {
        givePrinter(1, QStringLiteral("192.168.1.50"));
        givePrinter(2, QStringLiteral("192.168.1.51"));
    }
    // A ticket whose bytes name it, so the deliveries tell the jobs apart.
    static QByteArray ticketBytes(qint64 id) { return "\x1b@ticket " + QByteArray::number(id) + "\n"; }
    static PrintJob ticket(qint64 id, qint64 printerId = 1)
    {
        PrintJob made =
            job(id, printerId, printerId == 1 ? QStringLiteral("192.168.1.50") : QStringLiteral("192.168.1.51"));
        made.escpos = QString::fromLatin1(ticketBytes(id).toBase64());
        return made;
    }
    static PrintJob kitchen(qint64 id) { return ticket(id, 2); }
    int printedTimes(qint64 jobId) const
    {
        const QByteArray bytes = ticketBytes(jobId);
        return int(std::count_if(deliveries.begin(), deliveries.end(),
                                 [&bytes](const auto &delivery) { return delivery.bytes == bytes; }));
    }
    int ackedTimes(qint64 jobId, bool success = true) const
    {
        return int(std::count_if(server->acks.begin(), server->acks.end(), [&](const FakeBridgeApi::Ack &ack) {
            return ack.jobId == jobId && ack.success == success;
        }));
    }
    const QString folder = configDir.filePath(QStringLiteral("state"));
};

} // namespace

TEST_F(BridgeRuntimeOutcomes, OneJobsAcknowledgementRefusedForEverHoldsOnlyItsOwnJob)
{
    pair();
    twoPrinters();
    startAndSettle();
    server->ackRefusedFor = {1};
    server->pullAnswers.push_back({ticket(1), kitchen(2)});
    runToEnd(*scheduler, runtime->drainQueue().wait());

    // Further tickets for both printers, announced one after the other while job 1's outcome keeps failing.
    for (qint64 id = 3; id <= 6; ++id) {
        scheduler->advance(1500ms);
        server->pullAnswers.push_back({id % 2 ? ticket(id) : kitchen(id)});
        const QDateTime asked = scheduler->now();
        runToEnd(*scheduler, runtime->drainQueue().wait());
        SCOPED_TRACE(id);
        EXPECT_EQ(printedTimes(id), 1) << "printed at once, not held behind job 1's outcome";
        EXPECT_EQ(ackedTimes(id), 1);
        EXPECT_LE(asked.msecsTo(scheduler->now()), 100);
    }
    EXPECT_EQ(printedTimes(1), 1);
    EXPECT_EQ(ackedTimes(1), 0);
    EXPECT_EQ(runtime->outcomesWaiting(), 1) << "job 1's outcome stays owed, on its own back-off";
    EXPECT_TRUE(runtime->log().filter("was not printed").isEmpty());

    // Its own back-off keeps trying it, and once the server takes it, it goes.
    const int attempts = server->ackAttempts;
    scheduler->advance(3min);
    EXPECT_GT(server->ackAttempts, attempts);
    server->ackRefusedFor.clear();
    scheduler->advance(3min);
    EXPECT_EQ(ackedTimes(1), 1);
    EXPECT_EQ(runtime->outcomesWaiting(), 0);
}

TEST_F(BridgeRuntimeOutcomes, AllAcknowledgementsFailingWhilePullsWorkThenRecoveringLeavesNothingClaimed)
{
    pair();
    twoPrinters();
    startAndSettle();
    server->acksFailing = true;
    // Ten tickets over 20 s while every acknowledgement fails.
    for (qint64 id = 1; id <= 10; ++id) {
        server->pullAnswers.push_back({id % 2 ? ticket(id) : kitchen(id)});
        runToEnd(*scheduler, runtime->drainQueue().wait());
        scheduler->advance(2s);
    }
    for (qint64 id = 1; id <= 10; ++id)
        EXPECT_EQ(printedTimes(id), 1) << "job " << id << ": the bridge prints what it pulls";
    EXPECT_TRUE(server->acks.empty());
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 10) << "each outcome owed, on disk";

    server->acksFailing = false;
    scheduler->advance(3min);
    for (qint64 id = 1; id <= 10; ++id) {
        EXPECT_EQ(printedTimes(id), 1) << "job " << id;
        EXPECT_EQ(ackedTimes(id), 1) << "job " << id;
    }
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 0) << "no outcome owed and no claim left";
    EXPECT_TRUE(runtime->log().filter("was not printed").isEmpty());
}

TEST_F(BridgeRuntimeOutcomes, WhenNoAcknowledgementIsAnsweredForLongTheBridgeStopsClaimingUntilOneIs)
{
    pair();
    givePrinter();
    startAndSettle();
    server->acksFailing = true;
    for (qint64 id = 1; id <= 11; ++id) {
        server->pullAnswers.push_back({ticket(id)});
        runToEnd(*scheduler, runtime->drainQueue().wait());
        scheduler->advance(1s);
    }
    EXPECT_EQ(deliveries.size(), 11u);
    scheduler->advance(2min);

    // Eleven owed, none answered for two minutes: a notice pulls nothing, and the health row says why.
    server->pullAnswers.push_back({ticket(20)});
    const auto pulls = server->pulledIds.size();
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(server->pulledIds.size(), pulls);
    EXPECT_EQ(printedTimes(20), 0);
    bool said = false;
    for (const ServiceHealth &row : runtime->health())
        said = said || row.detail.startsWith("Outcomes are waiting for the server: ");
    EXPECT_TRUE(said);
    EXPECT_EQ(runtime->log().filter("Outcomes are waiting for the server: ").size(), 1);

    // The server answers again: the outcomes go, and the next notice claims again.
    server->acksFailing = false;
    scheduler->advance(3min);
    EXPECT_EQ(server->acks.size(), 11u);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(printedTimes(20), 1);
}

TEST_F(BridgeRuntimeOutcomes, APullThatFailsOnceIsTriedAgainWithinTwoSeconds)
{
    pair();
    givePrinter();
    startAndSettle();
    for (const int status : {502, 0}) {
        SCOPED_TRACE(status);
        deliveries.clear();
        server->pullFailures.push_back(status ? BridgeApiException(QStringLiteral("HTTP 502"), status)
                                              : BridgeApiException(QStringLiteral("Could not reach the server.")));
        server->pullAnswers.push_back({ticket(status + 1)});
        runToEnd(*scheduler, runtime->drainQueue().wait());
        EXPECT_TRUE(deliveries.empty());
        scheduler->advance(2s);
        EXPECT_EQ(printedTimes(status + 1), 1) << "retried on the back-off, not left to the next poll";
    }
}

TEST_F(BridgeRuntimeOutcomes, AJobIsKnownByItsBytesAReusedIdWithOtherBytesPrints)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    ASSERT_EQ(deliveries.size(), 1u);

    // Offered again with the same bytes: not printed again, its outcome sent again.
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(ackedTimes(1), 2);

    // A server that numbers its jobs afresh: job 1 with other bytes is another ticket.
    PrintJob renumbered = job(1);
    renumbered.escpos = QStringLiteral("G0BIZWxsbwo="); // ESC @ "Hello\n"
    server->pullAnswers.push_back({renumbered});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 2u);

    // And after a restart it is that ticket the outbox knows: offered again, it does not print a third time.
    runToEnd(*scheduler, runtime->stop());
    runtime.reset();
    outbox = std::make_shared<OutcomeOutbox>(folder, [clock = scheduler] { return clock->now(); });
    runtime = std::make_unique<BridgeRuntime>(collaborators());
    startAndSettle();
    server->pullAnswers.push_back({renumbered});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 2u);
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 3u) << "the first bytes are no longer the ones kept for job 1";
}

TEST_F(BridgeRuntimeOutcomes, ABurstOfTwentyForOnePrinterDrainsWithoutWaitingOnAcknowledgements)
{
    pair();
    givePrinter();
    startAndSettle();
    printDuration = 200ms;
    server->ackLatency = 3s; // a slow server: each answer takes longer than fifteen tickets
    for (qint64 page = 0; page < 4; ++page) {
        QList<PulledJob> jobs;
        for (qint64 id = page * 5 + 1; id <= page * 5 + 5; ++id)
            jobs.append(ticket(id));
        server->pullAnswers.push_back(jobs);
    }
    runtime->drainQueue();
    // Twenty tickets at 200 ms each, one lane: all out within about 4 s, one pull per full page and one
    // that finds the queue empty.
    scheduler->advance(4500ms);
    EXPECT_EQ(deliveries.size(), 20u);
    EXPECT_LE(server->pulledIds.size(), 5);
    scheduler->advance(30s);
    for (qint64 id = 1; id <= 20; ++id)
        EXPECT_EQ(ackedTimes(id), 1) << "job " << id;
    EXPECT_FALSE(runtime->isDraining());
    EXPECT_EQ(server->pulledIds.size(), 5) << "no empty pull just because an acknowledgement completed";
}

// Pulls answered all through an acknowledgement outage: the bridge never looks offline when the server
// answers acknowledgements again. The first acknowledgement answered sends every outcome waiting out a
// long back-off at once, rather than when each one's own back-off (up to 2 minutes) runs out.
TEST_F(BridgeRuntimeOutcomes, TheFirstAcknowledgementAnsweredAfterAnOutageSendsEveryOwedOutcomeAtOnce)
{
    pair();
    twoPrinters();
    startAndSettle();
    server->acksFailing = true;
    for (qint64 id = 1; id <= 8; ++id) {
        server->pullAnswers.push_back({id % 2 ? ticket(id) : kitchen(id)});
        runToEnd(*scheduler, runtime->drainQueue().wait());
        scheduler->advance(1s);
    }
    // Long enough that each outcome waits out a back-off of up to a minute or two.
    scheduler->advance(3min);
    // A pull the server answers while acknowledgements still fail.
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(runtime->outcomesWaiting(), 8);

    server->acksFailing = false;
    server->pullAnswers.push_back({ticket(9)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(3s);
    for (qint64 id = 1; id <= 9; ++id)
        EXPECT_EQ(ackedTimes(id), 1) << "job " << id << ": sent once acknowledgements are answered again";
    EXPECT_EQ(runtime->outcomesWaiting(), 0);
}
