#include "scheduler.h"

#include "real_scheduler.h"

TimeoutError::TimeoutError(Duration limit)
    : std::runtime_error("Timed out after " + std::to_string(limit.count()) + " ms"), limit_(limit)
{
}

QCoro::Task<> Scheduler::sleep(Duration delay)
{
    auto state = std::make_shared<CompletionState<void>>();
    TimerHandle timer = singleShot(delay, [state] { state->succeed(); });
    co_await CompletionAwaiter<void>(state);
}

std::shared_ptr<Scheduler> Scheduler::system()
{
    static const std::shared_ptr<Scheduler> scheduler = std::make_shared<RealScheduler>();
    return scheduler;
}
