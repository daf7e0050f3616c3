#pragma once

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// A result that arrives once and can be awaited by any number of coroutines. Whoever settles it first
// wins; later attempts are ignored. Awaiters resume in the order they began waiting, each receiving a
// copy of the value or the same exception.
template<typename T>
class CompletionState {
public:
    bool isDone() const { return done_; }

    void succeed(T value)
    {
        if (done_)
            return;
        value_.emplace(std::move(value));
        finish();
    }

    void fail(std::exception_ptr error)
    {
        if (done_)
            return;
        error_ = std::move(error);
        finish();
    }

    void addWaiter(std::coroutine_handle<> waiter) { waiters_.push_back(waiter); }

    T result() const
    {
        if (error_)
            std::rethrow_exception(error_);
        return *value_;
    }

private:
    void finish()
    {
        done_ = true;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto waiter : waiters)
            waiter.resume();
    }

    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::vector<std::coroutine_handle<>> waiters_;
};

template<>
class CompletionState<void> {
public:
    bool isDone() const { return done_; }

    void succeed()
    {
        if (done_)
            return;
        finish();
    }

    void fail(std::exception_ptr error)
    {
        if (done_)
            return;
        error_ = std::move(error);
        finish();
    }

    void addWaiter(std::coroutine_handle<> waiter) { waiters_.push_back(waiter); }

    void result() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    void finish()
    {
        done_ = true;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto waiter : waiters)
            waiter.resume();
    }

    bool done_ = false;
    std::exception_ptr error_;
    std::vector<std::coroutine_handle<>> waiters_;
};

// Awaits a CompletionState. It has a constructor on purpose: g++ 12 destroys brace-initialised
// aggregate temporaries in co_await twice.
template<typename T>
class CompletionAwaiter {
public:
    explicit CompletionAwaiter(std::shared_ptr<CompletionState<T>> state) : state_(std::move(state)) {}

    bool await_ready() const noexcept { return state_->isDone(); }
    void await_suspend(std::coroutine_handle<> waiter) { state_->addWaiter(waiter); }
    T await_resume() const { return state_->result(); }

private:
    std::shared_ptr<CompletionState<T>> state_;
};

namespace detail {

// Runs a task to its end and settles the state with its outcome.
template<typename T>
QCoro::Task<> settleInto(QCoro::Task<T> task, std::shared_ptr<CompletionState<T>> state)
{
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->succeed();
        } else {
            T value = co_await std::move(task);
            state->succeed(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        state->fail(error);
}

} // namespace detail
