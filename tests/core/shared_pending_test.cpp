/*
 * Exercises the sharing of one running coroutine between several callers, and the reporting of
 * failures from coroutines that nobody awaits. A caller joins a slot, gets a handle and awaits it,
 * while a virtual clock stands still until the test advances it by the one second the slow
 * operations sleep. Their results are read after that advance, because the operations are still
 * suspended before it.
 */
#include "bridge/core/debug_output.h"
#include "bridge/core/shared_pending.h"
#include "bridge/core/start_unawaited.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct Counter {
    int starts = 0;
};

// Counts the run before it suspends and returns the count afterwards, so a result tells which run
// produced it: 1 for the first start, 2 for the next.
QCoro::Task<int> slowOperation(Scheduler &scheduler, Counter &counter, bool fail)
{
    ++counter.starts;
    co_await scheduler.sleep(1s);
    if (fail)
        throw std::runtime_error("pull failed");
    co_return counter.starts;
}

// The handle is taken by value so that the coroutine keeps its own copy while it is suspended.
QCoro::Task<int> awaitPending(SharedPending<int> pending)
{
    co_return co_await pending;
}

} // namespace

TEST(PendingOperation, CallersJoinTheRunningOperationAndTheSlotClearsWhenItEnds)
{
    VirtualScheduler scheduler;
    Counter counter;
    PendingOperation<int> slot;
    auto start = [&] { return slowOperation(scheduler, counter, false); };

    // All three joins happen before the clock moves, so the second and third find the first
    // operation still running.
    Started<int> first(awaitPending(slot.join(start)));
    Started<int> second(awaitPending(slot.join(start)));
    Started<int> third(awaitPending(slot.join(start)));
    EXPECT_TRUE(slot.isRunning());
    scheduler.advance(1s);

    EXPECT_EQ(counter.starts, 1);
    EXPECT_EQ(first.result(), 1);
    EXPECT_EQ(second.result(), 1);
    EXPECT_EQ(third.result(), 1);
    EXPECT_FALSE(slot.isRunning());

    Started<int> later(awaitPending(slot.join(start)));
    scheduler.advance(1s);
    EXPECT_EQ(later.result(), 2) << "a request after the end starts a new operation";
}

TEST(PendingOperation, AnExceptionReachesEveryAwaiter)
{
    VirtualScheduler scheduler;
    Counter counter;
    PendingOperation<int> slot;
    auto start = [&] { return slowOperation(scheduler, counter, true); };
    Started<int> first(awaitPending(slot.join(start)));
    Started<int> second(awaitPending(slot.join(start)));
    scheduler.advance(1s);
    EXPECT_THROW(first.result(), std::runtime_error);
    EXPECT_THROW(second.result(), std::runtime_error);
    EXPECT_FALSE(slot.isRunning());
}

TEST(PendingOperation, AnOperationThatEndsAtOnceDoesNotStayInTheSlot)
{
    PendingOperation<void> slot;
    auto pending = slot.join([]() -> QCoro::Task<> { co_return; });
    EXPECT_TRUE(pending.isDone());
    EXPECT_FALSE(slot.isRunning());
}

TEST(PendingOperation, AnOperationMayOutliveItsSlot)
{
    VirtualScheduler scheduler;
    Counter counter;
    // Declared outside the block so that the handle is still there after the slot has been
    // destroyed.
    std::optional<SharedPending<int>> pending;
    {
        PendingOperation<int> slot;
        pending = slot.join([&] { return slowOperation(scheduler, counter, false); });
    }
    scheduler.advance(1s);
    EXPECT_TRUE(pending->isDone());
}

TEST(StartUnawaited, ReportsTheFailureToTheDebugOutputAndTheHandler)
{
    VirtualScheduler scheduler;
    DebugCapture capture;
    QString handled;
    startUnawaited(
        [](Scheduler &s) -> QCoro::Task<> {
            co_await s.sleep(1s);
            throw std::runtime_error("bad answer");
        }(scheduler),
        QStringLiteral("[bridge] drain"), [&](const QString &error) { handled = error; });
    startUnawaited([]() -> QCoro::Task<> { co_return; }(), QStringLiteral("[bridge] quiet"));

    // The first coroutine is still asleep and the second ended without an exception, so there is
    // nothing to report yet.
    EXPECT_TRUE(capture.lines().isEmpty());
    scheduler.advance(1s);
    EXPECT_EQ(capture.lines(), QStringList{"[bridge] drain failed: bad answer"});
    EXPECT_EQ(handled, "bad answer");
}
