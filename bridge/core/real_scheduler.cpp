#include "real_scheduler.h"

#include <QTimer>

#include <time.h>

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Duration interval, bool repeating, bool precise, std::function<void()> callback) : timer_(new QTimer)
    {
        timer_->setSingleShot(!repeating);
        timer_->setInterval(interval);
        // A coarse timer may fire up to 5% early: fine for the long waits (retries, polling), not for a
        // short deadline such as a printer's 300 ms to answer. Qt's own single-shot timers draw the line at
        // two seconds too. A jittered delay asks for a precise timer: coarse ones are rounded onto the
        // same instants in every process.
        timer_->setTimerType(precise || interval < std::chrono::seconds(2) ? Qt::PreciseTimer : Qt::CoarseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(callback));
        timer_->start();
    }

    ~QtTimer() override
    {
        // The handle may die inside the timer's own callback, so the QTimer goes later.
        timer_->stop();
        timer_->deleteLater();
    }

    void cancel() override { timer_->stop(); }
    bool isActive() const override { return timer_->isActive(); }

private:
    QTimer *timer_;
};

} // namespace

QDateTime RealScheduler::now() const
{
    return QDateTime::currentDateTime();
}

Instant RealScheduler::monotonicNow() const
{
#if defined(CLOCK_BOOTTIME)
    // Counts through suspend, unlike CLOCK_MONOTONIC on Linux.
    constexpr clockid_t clock = CLOCK_BOOTTIME;
#else
    // On macOS CLOCK_MONOTONIC already keeps counting while the computer sleeps.
    constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
    timespec value{};
    clock_gettime(clock, &value);
    return Instant(Duration(static_cast<qint64>(value.tv_sec) * 1000 + value.tv_nsec / 1000000));
}

TimerHandle RealScheduler::singleShot(Duration delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, false, std::move(callback));
}

TimerHandle RealScheduler::periodic(Duration period, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(period, true, false, std::move(callback));
}

TimerHandle RealScheduler::preciseSingleShot(Duration delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, true, std::move(callback));
}

TimerHandle RealScheduler::precisePeriodic(Duration period, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(period, true, true, std::move(callback));
}
