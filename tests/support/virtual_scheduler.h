#pragma once

#include "bridge/core/scheduler.h"

#include <vector>

// Time that moves only when a test advances it. Advancing fires the due timers in time order (ties in
// the order they were started) and lets resumed coroutines and queued events run between them, so
// minutes of timers run in microseconds.
class VirtualScheduler final : public Scheduler {
public:
    explicit VirtualScheduler(QDateTime start = defaultStart());

    QDateTime now() const override;
    Instant monotonicNow() const override;
    TimerHandle singleShot(Duration delay, std::function<void()> callback) override;
    TimerHandle periodic(Duration period, std::function<void()> callback) override;

    // Moves time forward by `step`, firing every timer that falls due on the way.
    void advance(Duration step);
    // Runs queued events and timers due now, without moving time.
    void runPending() { advance(Duration(0)); }
    // Jumps the clock without firing anything in between, as when the computer sleeps; timers that fell
    // due meanwhile fire on the next advance.
    void jump(Duration step);

    // Sets the wall clock by `delta` (negative: backwards), as a user or a time server might. Timers and
    // the monotonic clock do not move.
    void shiftWallClock(Duration delta) { wallShiftMs_ += delta.count(); }

    int activeTimerCount() const;

    // 2026-01-05 09:00:00 local time.
    static QDateTime defaultStart();

private:
    struct Entry;
    class Handle;
    TimerHandle add(Duration delay, Duration period, std::function<void()> callback);
    static void processEvents();

    QDateTime start_;
    qint64 nowMs_ = 0;
    qint64 wallShiftMs_ = 0;
    quint64 nextSequence_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};
