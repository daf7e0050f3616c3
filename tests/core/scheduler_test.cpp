/*
 * Tests timers and time-outs on a virtual clock that moves only when told to, so minutes pass
 * without waiting. Callbacks run inside advance() or runPending(), and coroutines resume there as
 * well, which is why each test steps the clock before looking at results.
 */
#include "bridge/core/scheduler.h"
#include "support/virtual_scheduler.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirtualScheduler, FiresTimersInTimeOrderAndMovesTheClockToEach)
{
    VirtualScheduler scheduler;
    const QDateTime start = scheduler.now();
    QStringList fired;
    // The handles are kept in variables because dropping one cancels its timer.
    auto late =
        scheduler.singleShot(3s, [&] { fired << QStringLiteral("late@%1").arg(start.secsTo(scheduler.now())); });
    auto early =
        scheduler.singleShot(1s, [&] { fired << QStringLiteral("early@%1").arg(start.secsTo(scheduler.now())); });
    // Due at the same moment as "early" but added after it, so it fires second.
    auto tied = scheduler.singleShot(1s, [&] { fired << QStringLiteral("tied"); });
    auto every = scheduler.periodic(2s, [&] { fired << QStringLiteral("tick@%1").arg(start.secsTo(scheduler.now())); });

    // Within 4.5 seconds the periodic timer fires at 2 and 4; the clock then goes on to 4500 ms,
    // past the last timer.
    scheduler.advance(4500ms);

    EXPECT_EQ(fired, QStringList({"early@1", "tied", "tick@2", "late@3", "tick@4"}));
    EXPECT_EQ(start.msecsTo(scheduler.now()), 4500);
}

TEST(VirtualScheduler, CancelledAndDroppedTimersDoNotFireEvenFromInsideACallback)
{
    VirtualScheduler scheduler;
    int ticks = 0;
    // Declared before it is assigned so that the callback can reset the very handle that owns it.
    TimerHandle periodic;
    periodic = scheduler.periodic(1s, [&] {
        if (++ticks == 2)
            periodic.reset(); // a timer that drops itself while firing
    });
    int other = 0;
    auto cancelled = scheduler.singleShot(1s, [&] { ++other; });
    cancelled->cancel();

    scheduler.advance(10s);

    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(scheduler.activeTimerCount(), 0);
}

TEST(VirtualScheduler, JumpSkipsTimeWithoutFiringUntilTheNextAdvance)
{
    VirtualScheduler scheduler;
    int fired = 0;
    auto timer = scheduler.singleShot(60s, [&] { ++fired; });
    // Leaps well past the 60-second mark, yet the overdue timer waits for runPending() and then
    // fires once.
    scheduler.jump(10min);
    EXPECT_EQ(fired, 0);
    scheduler.runPending();
    EXPECT_EQ(fired, 1);
}

namespace {

// Holds the scheduler by reference across the suspension, so the scheduler must outlive the task.
QCoro::Task<int> sleepThen(Scheduler &scheduler, Duration delay, int value)
{
    co_await scheduler.sleep(delay);
    co_return value;
}

QCoro::Task<int> failAfter(Scheduler &scheduler, Duration delay)
{
    co_await scheduler.sleep(delay);
    throw std::runtime_error("printer on fire");
}

} // namespace

TEST(SchedulerTimeout, GivesTheResultWhenTheTaskFinishesInTime)
{
    VirtualScheduler scheduler;
    Started<int> waiting(scheduler.withTimeout(sleepThen(scheduler, 2s, 7), 12s));
    // One millisecond short of the task's 2 seconds: it must still be pending.
    scheduler.advance(1999ms);
    EXPECT_FALSE(waiting.isDone());
    scheduler.advance(1ms);
    ASSERT_TRUE(waiting.isDone());
    EXPECT_EQ(waiting.result(), 7);
    EXPECT_EQ(scheduler.activeTimerCount(), 0) << "the time-out timer is cancelled once the task ends";
}

TEST(SchedulerTimeout, FailsWithTimeoutErrorAtTheLimitAndPassesOtherErrorsThrough)
{
    VirtualScheduler scheduler;
    Started<int> slow(scheduler.withTimeout(sleepThen(scheduler, 60s, 7), 12s));
    Started<int> failing(scheduler.withTimeout(failAfter(scheduler, 1s), 12s));
    // Reaches the limit exactly: the 60-second task is cut off, while the other failed at second 1
    // and keeps its own error.
    scheduler.advance(12s);
    ASSERT_TRUE(slow.isDone());
    EXPECT_THROW(slow.result(), TimeoutError);
    ASSERT_TRUE(failing.isDone());
    EXPECT_THROW(failing.result(), std::runtime_error);
    scheduler.advance(60s); // the abandoned task still ends on its own
}
