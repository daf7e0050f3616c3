/*
 * Checks the bookkeeping of a print queue split into lanes by printer address. Jobs enter with
 * enqueue and leave with takeNext, and a lane gives out its next job only after finished has been
 * called for the one before.
 */
#include "bridge/printing/print_lanes.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The tests tell jobs apart by id, and the deadline is computed from queuedAt.
struct Job {
    std::optional<qint64> id;
    Instant queuedAt;
};

const QString kitchen = QStringLiteral("192.168.1.50");
const QString counter = QStringLiteral("192.168.1.51");

Instant at(Duration offset)
{
    return Instant() + offset;
}

} // namespace

TEST(PrintLanesTest, EachLaneGivesOneJobAtATimeInOrderAndLanesDoNotWaitForEachOther)
{
    PrintLanes<Job> lanes;
    lanes.enqueue(kitchen, {1, at(0s)});
    lanes.enqueue(kitchen, {2, at(0s)});
    lanes.enqueue(counter, {3, at(0s)});

    EXPECT_EQ(lanes.takeNext(kitchen)->id, 1);
    EXPECT_FALSE(lanes.takeNext(kitchen).has_value()) << "one job of a lane at a time";
    EXPECT_EQ(lanes.takeNext(counter)->id, 3);
    EXPECT_TRUE(lanes.holds(1) && lanes.holds(2) && lanes.holds(3));
    // The depth counts the job under way too: job 1 is printing and job 2 is waiting.
    EXPECT_EQ(lanes.depth(kitchen), 2);
    EXPECT_TRUE(lanes.anyPrinting());

    lanes.finished(kitchen);
    EXPECT_FALSE(lanes.holds(1));
    EXPECT_EQ(lanes.takeNext(kitchen)->id, 2);
    lanes.finished(kitchen);
    lanes.finished(counter);
    EXPECT_FALSE(lanes.anyPrinting());
    EXPECT_TRUE(lanes.isEmpty());
}

TEST(PrintLanesTest, TheDeadlineIsTheOldestWaitingJobsAndTakingWaitingJobsKeepsTheOneUnderWay)
{
    PrintLanes<Job> lanes;
    EXPECT_FALSE(lanes.deadline(kitchen).has_value());
    lanes.enqueue(kitchen, {1, at(0s)});
    lanes.enqueue(kitchen, {2, at(5s)});
    lanes.enqueue(kitchen, {3, at(6s)});
    EXPECT_EQ(*lanes.deadline(kitchen), at(PrintLanes<Job>::waitBound));
    ASSERT_TRUE(lanes.takeNext(kitchen).has_value());
    // Job 1 no longer waits, so job 2, queued at 5 s, now sets the deadline.
    EXPECT_EQ(*lanes.deadline(kitchen), at(5s + PrintLanes<Job>::waitBound));

    const QList<Job> back = lanes.takeWaiting(kitchen);
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0].id, 2);
    EXPECT_EQ(back[1].id, 3);
    EXPECT_TRUE(lanes.holds(1)) << "the job under way stays";
    // Job 1 is still printing, but a job under way has no waiting deadline.
    EXPECT_FALSE(lanes.deadline(kitchen).has_value());
    EXPECT_LE(PrintLanes<Job>::waitBound, 60s);
}
