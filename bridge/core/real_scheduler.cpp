#include "real_scheduler.h"

#include <QTimer>

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Duration interval, bool repeating, std::function<void()> callback) : timer_(new QTimer)
    {
        timer_->setSingleShot(!repeating);
        timer_->setInterval(interval);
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

TimerHandle RealScheduler::singleShot(Duration delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

TimerHandle RealScheduler::periodic(Duration period, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(period, true, std::move(callback));
}
