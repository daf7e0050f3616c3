// Printing lanes on virtual time: one lane per printer address, side by side.
#include "support/runtime_fixture.h"

using namespace std::chrono_literals;

namespace {

// Each string is at once the address a lane is chosen by, the key of printDurationFor and the host
// that deliveredTo compares.
const QString kitchen = QStringLiteral("192.168.1.50");
const QString counter = QStringLiteral("192.168.1.51");

class BridgeRuntimeLanes : public RuntimeFixture {
protected:
    // Leaves the runtime idle with printer 1 at the kitchen and printer 2 at the counter. A start
    // does not pull, so a test can queue its pull answers afterwards and have drainQueue fetch
    // them.
    void SetUp() override
    {
        pair();
        givePrinter(1, kitchen);
        givePrinter(2, counter);
        startAndSettle();
    }

    // An empty result means nothing has been reported for the job yet, which the tests must tell
    // apart from a reported failure.
    std::optional<FakeBridgeApi::Ack> ackFor(qint64 id) const
    {
        for (const FakeBridgeApi::Ack &ack : server->acks) {
            if (ack.jobId == id)
                return ack;
        }
        return std::nullopt;
    }

    // Ids come back in the order the deliveries were recorded, which is when a print ends, not
    // when it begins: a 2 s ticket started at 0 appears at 2 s. The bytes read as a job id only
    // for jobs made by numbered().
    std::vector<qint64> deliveredTo(const QString &host) const
    {
        std::vector<qint64> ids;
        for (const FakePrinterTransport::Delivery &delivery : deliveries) {
            if (delivery.host == host)
                ids.push_back(delivery.bytes.toLongLong());
        }
        return ids;
    }

    // Both lanes busy: the kitchen prints job 1 (7 s) with job 2 waiting, the counter job 3 (20 s) with
    // job 4 waiting.
    void busyInBothLanes()
    {
        // Only queues the answer; the lanes start when the test calls drainQueue. Counted from
        // then, job 1 ends at 7 s, job 2 runs from 7 to 14 s and job 3 ends at 20 s, so a wait
        // that ends at 10 s finds jobs 2 and 3 printing and job 4 not started.
        printDurationFor.insert(kitchen, 7s);
        printDurationFor.insert(counter, 20s);
        server->pullAnswers.push_back(
            {numbered(1, 1, kitchen), numbered(2, 1, kitchen), numbered(3, 2, counter), numbered(4, 2, counter)});
    }

    // A job whose bytes are its id, so deliveries say which job they were.
    static PrintJob numbered(qint64 id, qint64 printerId, const QString &ip)
    {
        PrintJob printJob = job(id, printerId, ip);
        // The payload travels as base64 and reaches the printer decoded: id 1 is sent as "MQ=="
        // and delivered as "1".
        printJob.escpos = QString::fromLatin1(QByteArray::number(id).toBase64());
        return printJob;
    }
};

} // namespace

TEST_F(BridgeRuntimeLanes, AStalledPrinterHoldsOnlyItsOwnTicketsAndALaterPullRunsBesideIt)
{
    printDurationFor.insert(kitchen, 30s);
    server->pullAnswers.push_back({numbered(1, 1, kitchen), numbered(2, 1, kitchen), numbered(3, 2, counter)});
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(100ms);
    EXPECT_EQ(deliveredTo(counter), std::vector<qint64>{3}) << "the counter does not wait for the kitchen";
    ASSERT_TRUE(ackFor(3).has_value());
    EXPECT_TRUE(ackFor(3)->success);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::printing) << "the kitchen still prints";

    // A notice after that pull: another pull while the kitchen lane is busy, and its ticket prints at once.
    server->pullAnswers.push_back({numbered(4, 2, counter)});
    runtime->drainQueue();
    scheduler->advance(100ms);
    EXPECT_EQ(server->calls.count("pull"), 2);
    EXPECT_EQ(deliveredTo(counter), (std::vector<qint64>{3, 4}));
    EXPECT_TRUE(deliveredTo(kitchen).empty());
    EXPECT_FALSE(drain.isDone()) << "the drain lasts while a lane prints";
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::printing);

    // Job 2 starts when job 1 ends at 30 s and ends itself at 60 s; this step takes the clock to
    // 60.2 s.
    scheduler->advance(60s);
    ASSERT_TRUE(drain.isDone());
    EXPECT_EQ(deliveredTo(kitchen), (std::vector<qint64>{1, 2}));
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(server->acks.size(), 4u);
}

TEST_F(BridgeRuntimeLanes, OneAddressIsOneLaneInTheServersOrderWhateverThePrinterIds)
{
    // Printer 3 shares the kitchen's address, and a job without a printer id names the address only.
    givePrinter(3, kitchen);
    runToEnd(*scheduler, runtime->refresh());
    printDuration = 2s;
    PrintJob byAddress = numbered(5, 0, kitchen);
    // numbered() has to be given some id, so the 0 is taken out again: the job must carry no
    // printer id at all.
    byAddress.printerId.reset();
    server->pullAnswers.push_back({numbered(1, 1, kitchen), numbered(2, 3, kitchen), numbered(3, 2, counter),
                                   numbered(4, 1, QStringLiteral(" 192.168.1.50 ")), byAddress});
    const Instant began = scheduler->monotonicNow();
    runToEnd(*scheduler, runtime->drainQueue().wait());

    // Job 4's address has spaces around it, yet its delivery matches the bare host, so the address
    // is trimmed before the connection is made.
    EXPECT_EQ(deliveredTo(kitchen), (std::vector<qint64>{1, 2, 4, 5}));
    // One connection at a time: each kitchen ticket went out 2 s after the one before.
    std::vector<Duration> kitchenTimes;
    for (const FakePrinterTransport::Delivery &delivery : deliveries) {
        if (delivery.host == kitchen)
            kitchenTimes.push_back(delivery.at - began);
    }
    // Four tickets of 2 s in one lane end at 2, 4, 6 and 8 s; a second lane to the same address
    // would make two of them end together.
    EXPECT_EQ(kitchenTimes, (std::vector<Duration>{2s, 4s, 6s, 8s}));
    EXPECT_EQ(deliveredTo(counter), std::vector<qint64>{3});
}

TEST_F(BridgeRuntimeLanes, AJobAlreadyInALaneIsNotQueuedAgain)
{
    printDurationFor.insert(kitchen, 10s);
    server->pullAnswers.push_back({numbered(1, 1, kitchen), numbered(2, 1, kitchen)});
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(100ms);
    // Offered again (its claim ran out on the server, say) while this device still holds both.
    server->pullAnswers.push_back({numbered(2, 1, kitchen), numbered(1, 1, kitchen), numbered(3, 2, counter)});
    // The second answer turns the order round and adds job 3. Job 1 is printing and job 2 waiting,
    // and both must be recognised, while the new job still gets its lane.
    runtime->drainQueue();
    scheduler->advance(60s);
    ASSERT_TRUE(drain.isDone());
    EXPECT_EQ(deliveredTo(kitchen), (std::vector<qint64>{1, 2}));
    EXPECT_EQ(deliveredTo(counter), std::vector<qint64>{3});
    EXPECT_EQ(server->acks.size(), 3u);
}

TEST_F(BridgeRuntimeLanes, AJobThatWouldWaitPastTheBoundGoesBackWithEveryJobBehindIt)
{
    // Job 1 ends at 40 s, so job 2 starts 5 s before the 45 s bound; job 3 could not start before
    // 80 s.
    printDurationFor.insert(kitchen, 40s);
    server->pullAnswers.push_back(
        {numbered(1, 1, kitchen), numbered(2, 1, kitchen), numbered(3, 1, kitchen), numbered(4, 1, kitchen)});
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(44s);
    EXPECT_EQ(deliveredTo(kitchen), std::vector<qint64>{1}) << "job 2 started at 40 s, inside the bound";
    ASSERT_EQ(server->acks.size(), 1u);

    scheduler->advance(1s); // jobs 3 and 4 have waited 45 s
    ASSERT_EQ(server->acks.size(), 3u);
    // Job 1's report is at index 0, so index 1 belongs to job 3 and index 2 to job 4: they go back
    // in lane order.
    for (const size_t at : {size_t(1), size_t(2)}) {
        EXPECT_EQ(server->acks[at].jobId, qint64(at + 2));
        EXPECT_FALSE(server->acks[at].success);
        EXPECT_TRUE(server->acks[at].unreachable) << "handed back, for the server to offer again";
    }
    EXPECT_EQ(runtime->log().filter(QStringLiteral("Job 3: handed back, its printer is still busy")).size(), 1);

    // The clock reaches 105 s, past the 80 s at which job 2 ends; the bound limits waiting, not
    // printing.
    scheduler->advance(60s);
    ASSERT_TRUE(drain.isDone());
    EXPECT_EQ(deliveredTo(kitchen), (std::vector<qint64>{1, 2})) << "never printed late";
    EXPECT_TRUE(ackFor(2)->success);
}

TEST_F(BridgeRuntimeLanes, AStopWaitsForEveryLaneThenHandsBackWhatNoLaneStarted)
{
    busyInBothLanes();
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);
    const Instant stopBegan = scheduler->monotonicNow();
    Started<void> stopping(runtime->stop());
    // The stop began at 1 s, so this is 9.9 s. Job 1 ended at 7 s and gave the one report; job 2
    // started then, although the stop was already waiting.
    scheduler->advance(8900ms);
    EXPECT_FALSE(stopping.isDone());
    EXPECT_EQ(deliveredTo(kitchen), std::vector<qint64>{1});
    ASSERT_EQ(server->acks.size(), 1u) << "both lanes go on printing while the stop waits";

    scheduler->advance(100ms); // the 9 s are over: the counter's job 4 was never started, the kitchen's 2 was
    ASSERT_TRUE(stopping.isDone());
    EXPECT_LE(scheduler->monotonicNow() - stopBegan, 15s);
    ASSERT_EQ(server->acks.size(), 2u);
    EXPECT_EQ(server->acks[1].jobId, 4);
    EXPECT_TRUE(server->acks[1].unreachable);
    EXPECT_EQ(runtime->log().filter(QStringLiteral("Job 4: handed back, the bridge is stopping.")).size(), 1);

    scheduler->advance(60s);
    ASSERT_TRUE(drain.isDone());
    EXPECT_EQ(deliveredTo(kitchen), (std::vector<qint64>{1, 2})) << "a ticket under way is finished";
    EXPECT_EQ(deliveredTo(counter), std::vector<qint64>{3});
}

TEST_F(BridgeRuntimeLanes, UnpairingWaitsForEveryLaneThenHandsBackWhatNoLaneStarted)
{
    busyInBothLanes();
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);
    const Instant began = scheduler->monotonicNow();
    Started<void> unpairing(runtime->unpair());
    // The first step uses up the 9 s wait, at 10 s on the clock; the second leaves time for the
    // calls that follow and for job 2, which ends at 14 s.
    scheduler->advance(9s);
    scheduler->advance(5s);
    ASSERT_TRUE(unpairing.isDone());
    EXPECT_LE(scheduler->monotonicNow() - began, 15s);
    ASSERT_TRUE(ackFor(4).has_value());
    EXPECT_TRUE(ackFor(4)->unreachable) << "sent before the credential was revoked";
    EXPECT_TRUE(ackFor(1)->success);
    // Job 2's own report may or may not exist by now. What is ruled out is handing it back, which
    // would have the server offer a ticket that is already going to paper.
    EXPECT_FALSE(ackFor(2).has_value() && ackFor(2)->unreachable) << "job 2 had started";
    scheduler->advance(60s);
    EXPECT_TRUE(drain.isDone());
}
