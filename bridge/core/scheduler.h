#pragma once

#include "completion.h"
#include "shared_pending.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

using Duration = std::chrono::milliseconds;

// The clock durations are measured on: monotonic, so setting the wall clock does not move it, and on
// Linux it keeps counting while the computer sleeps (CLOCK_BOOTTIME), so a sleep shows as time passed.
struct MonotonicClock {
    using duration = Duration;
    using rep = Duration::rep;
    using period = Duration::period;
    using time_point = std::chrono::time_point<MonotonicClock, Duration>;
    static constexpr bool is_steady = true;
};
using Instant = MonotonicClock::time_point;

// A running timer. Destroying the handle cancels the timer; cancelling from inside its own callback is safe.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
using TimerHandle = std::unique_ptr<Timer>;

// What a wait that ran out of time ends with.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(Duration limit);
    Duration limit() const { return limit_; }

private:
    Duration limit_;
};

// The engine's only source of time: the clock, timers, sleeps and bounded waits all come from here, so
// tests can swap in virtual time.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Local wall-clock time, for what people read (log lines); never for durations.
    virtual QDateTime now() const = 0;
    // The monotonic clock, for every duration: ages, time-outs, liveness, the watchdog.
    virtual Instant monotonicNow() const = 0;
    virtual TimerHandle singleShot(Duration delay, std::function<void()> callback) = 0;
    // First fires one full period from now.
    virtual TimerHandle periodic(Duration period, std::function<void()> callback) = 0;
    // The same, on time to the millisecond however long the delay. For jittered delays: a long timer that
    // may fire a little early and is rounded onto a common grid would line bridges up again.
    virtual TimerHandle preciseSingleShot(Duration delay, std::function<void()> callback)
    {
        return singleShot(delay, std::move(callback));
    }
    virtual TimerHandle precisePeriodic(Duration period, std::function<void()> callback)
    {
        return periodic(period, std::move(callback));
    }

    // Time passed since `since`, on the monotonic clock.
    Duration elapsedSince(Instant since) const { return monotonicNow() - since; }

    QCoro::Task<> sleep(Duration delay);

    // Awaits the task for at most `limit`; then fails with TimeoutError. The task itself is not stopped:
    // it runs to its end and its late result is dropped, so callers abort the underlying work themselves
    // where that matters.
    template<typename T>
    QCoro::Task<T> withTimeout(QCoro::Task<T> task, Duration limit);

    template<typename T>
    QCoro::Task<T> withTimeout(SharedPending<T> pending, Duration limit)
    {
        return withTimeout(pending.wait(), limit);
    }

    // The process-wide scheduler on Qt timers and the system clock.
    static std::shared_ptr<Scheduler> system();
};

template<typename T>
QCoro::Task<T> Scheduler::withTimeout(QCoro::Task<T> task, Duration limit)
{
    auto state = std::make_shared<CompletionState<T>>();
    (void)detail::settleInto(std::move(task), state);
    TimerHandle timer;
    if (!state->isDone()) {
        timer = singleShot(limit, [state, limit] { state->fail(std::make_exception_ptr(TimeoutError(limit))); });
    }
    if constexpr (std::is_void_v<T>) {
        co_await CompletionAwaiter<T>(state);
    } else {
        co_return co_await CompletionAwaiter<T>(state);
    }
}
