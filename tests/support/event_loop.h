#pragma once

// A test's hold on the real event loop, for real sockets, processes and buses. Virtual time has its own
// helpers (virtual_time.h), which step the clock instead of waiting.

#include "bridge/core/completion.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

// Runs the event loop until `done` holds or `limitMs` has passed; says whether it holds. It wakes for every
// event, so an answer on a socket is seen at once, and at least every 10 ms to look at the deadline and at
// conditions that other threads change.
bool spinUntil(const std::function<bool()> &done, int limitMs = 30000);

// Starts a task and keeps its outcome, so a test can drive the loop (or the virtual clock) and look at it.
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

// Runs a task to its end on the real event loop and returns its value or rethrows its exception
// (QCoro::waitFor never returns from a task that fails). A task still running after `limitMs` is a failure.
template<typename T>
T finishOnEventLoop(QCoro::Task<T> task, int limitMs = 30000)
{
    Started<T> started(std::move(task));
    if (!spinUntil([&] { return started.isDone(); }, limitMs))
        throw std::runtime_error("the task did not finish in time");
    return started.result();
}
