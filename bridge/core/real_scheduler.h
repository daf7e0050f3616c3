#pragma once

#include "scheduler.h"

// Time as the computer keeps it: Qt timers on the current thread's event loop and the system clock.
class RealScheduler final : public Scheduler {
public:
    QDateTime now() const override;
    Instant monotonicNow() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle periodic(Duration period, std::function<void()> callback) override;
    TimerHandle preciseSingleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle precisePeriodic(Duration period, std::function<void()> callback) override;
};
