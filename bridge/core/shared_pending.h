#pragma once

#include "completion.h"

#include <functional>

// One running operation that several callers await together. Awaiting it gives every caller the
// operation's result, or rethrows its exception to every caller.
template<typename T = void>
class SharedPending {
public:
    explicit SharedPending(std::shared_ptr<CompletionState<T>> state) : state_(std::move(state)) {}

    bool isDone() const { return state_->isDone(); }
    auto operator co_await() const { return CompletionAwaiter<T>(state_); }

    // The same wait as a task, for code that takes tasks (time-outs, unawaited starts).
    QCoro::Task<T> wait() const
    {
        if constexpr (std::is_void_v<T>) {
            co_await CompletionAwaiter<T>(state_);
        } else {
            co_return co_await CompletionAwaiter<T>(state_);
        }
    }

    friend bool operator==(const SharedPending &a, const SharedPending &b) { return a.state_ == b.state_; }

private:
    std::shared_ptr<CompletionState<T>> state_;
};

// A slot that holds the running operation of some kind, or nothing. `join` starts the operation when
// none runs and otherwise returns the running one; the slot clears itself when the operation ends,
// before its awaiters resume, so an awaiter that asks again starts a fresh operation.
template<typename T = void>
class PendingOperation {
public:
    PendingOperation() : cell_(std::make_shared<std::shared_ptr<CompletionState<T>>>()) {}
    PendingOperation(const PendingOperation &) = delete;
    PendingOperation &operator=(const PendingOperation &) = delete;

    bool isRunning() const { return static_cast<bool>(*cell_); }

    // The running operation, if any.
    std::optional<SharedPending<T>> current() const
    {
        if (!*cell_)
            return std::nullopt;
        return SharedPending<T>(*cell_);
    }

    SharedPending<T> join(const std::function<QCoro::Task<T>()> &start)
    {
        if (*cell_)
            return SharedPending<T>(*cell_);
        auto state = std::make_shared<CompletionState<T>>();
        // Stored before the operation starts: a task that finishes without suspending must find itself
        // in the slot to clear it.
        *cell_ = state;
        (void)run(start(), state, cell_);
        return SharedPending<T>(state);
    }

private:
    using Cell = std::shared_ptr<CompletionState<T>>;

    // The slot is reached through a weak pointer, so an operation that outlives its owner ends cleanly.
    static QCoro::Task<> run(QCoro::Task<T> task, std::shared_ptr<CompletionState<T>> state,
                             std::weak_ptr<Cell> weakCell)
    {
        auto outcome = std::make_shared<CompletionState<T>>();
        (void)detail::settleInto(std::move(task), outcome);
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await CompletionAwaiter<T>(outcome);
            } else {
                T value = co_await CompletionAwaiter<T>(outcome);
                clear(weakCell, state);
                state->succeed(std::move(value));
                co_return;
            }
        } catch (...) {
            error = std::current_exception();
        }
        clear(weakCell, state);
        if (error)
            state->fail(error);
        else if constexpr (std::is_void_v<T>)
            state->succeed();
    }

    static void clear(const std::weak_ptr<Cell> &weakCell, const std::shared_ptr<CompletionState<T>> &state)
    {
        if (auto cell = weakCell.lock(); cell && *cell == state)
            cell->reset();
    }

    std::shared_ptr<Cell> cell_;
};
