#pragma once

#include "bridge/core/completion.h"
#include "bridge/core/virtual_scheduler.h"

#include <QCoreApplication>

#include <memory>

// Starts a task and keeps its outcome, so a test can advance virtual time and look at it in between.
template<typename T>
class Started {
public:
    explicit Started(QCoro::Task<T> task) : state_(std::make_shared<CompletionState<T>>())
    {
        (void)detail::settleInto(std::move(task), state_);
    }
    bool isDone() const { return state_->isDone(); }
    // The value, or the exception the task ended with.
    T result() const { return state_->result(); }

private:
    std::shared_ptr<CompletionState<T>> state_;
};

// Runs a task to its end on virtual time, advancing the clock in steps until it finishes (at most `limit`).
template<typename T>
T runToEnd(VirtualScheduler &scheduler, QCoro::Task<T> task, Duration limit = std::chrono::minutes(30))
{
    Started<T> started(std::move(task));
    const auto step = Duration(100);
    for (Duration waited(0); !started.isDone() && waited < limit; waited += step)
        scheduler.advance(step);
    scheduler.runPending();
    return started.result();
}

// Runs a task that needs no timers to its end, letting queued events run, and gives its outcome.
// (QCoro::waitFor does not return for a task that already failed before its first suspension.)
template<typename T>
T finishNow(QCoro::Task<T> task)
{
    Started<T> started(std::move(task));
    for (int pass = 0; pass < 1000 && !started.isDone(); ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return started.result();
}
