/*
 * Supplies the parts of Scheduler that need no particular clock: sleep, built on singleShot, and
 * the shared real instance.
 */
#include "scheduler.h"

#include "real_scheduler.h"

namespace {
std::string describeLimit(Duration limit)
{
    // 2000 ms reads "2 s", but 1500 ms stays "1500 ms", so nothing is rounded.
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}
} // namespace

TimeoutError::TimeoutError(Duration limit)
    : std::runtime_error("Timed out after " + describeLimit(limit)), limit_(limit)
{}

QCoro::Task<> Scheduler::sleep(Duration delay)
{
    auto state = std::make_shared<CompletionState<void>>();
    // Kept in the coroutine frame: dropping the handle would cancel the timer and the sleep would
    // never end.
    TimerHandle timer = singleShot(delay, [state] { state->succeed(); });
    co_await CompletionAwaiter<void>(state);
}

std::shared_ptr<Scheduler> Scheduler::system()
{
    static const std::shared_ptr<Scheduler> scheduler = std::make_shared<RealScheduler>();
    return scheduler;
}
