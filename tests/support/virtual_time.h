#pragma once

#include "support/event_loop.h"
#include "support/virtual_scheduler.h"

#include <QCoreApplication>

#include <memory>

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
