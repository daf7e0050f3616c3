#include "virtual_scheduler.h"

#include <QCoreApplication>

#include <algorithm>

struct VirtualScheduler::Entry {
    qint64 dueMs;
    quint64 sequence;
    qint64 periodMs; // 0 for a one-shot timer
    bool active = true;
    std::function<void()> callback;
};

// Cancelling only marks the entry, so a handle may outlive its scheduler.
class VirtualScheduler::Handle final : public Timer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { cancel(); }
    void cancel() override { entry_->active = false; }
    bool isActive() const override { return entry_->active; }

private:
    std::shared_ptr<Entry> entry_;
};

VirtualScheduler::VirtualScheduler(QDateTime start) : start_(std::move(start))
{}

QDateTime VirtualScheduler::defaultStart()
{
    return QDateTime(QDate(2026, 1, 5), QTime(9, 0, 0));
}

QDateTime VirtualScheduler::now() const
{
    return start_.addMSecs(nowMs_ + wallShiftMs_);
}

Instant VirtualScheduler::monotonicNow() const
{
    return Instant(Duration(nowMs_));
}

TimerHandle VirtualScheduler::singleShot(Duration delay, std::function<void()> callback)
{
    return add(delay, Duration(0), std::move(callback));
}

TimerHandle VirtualScheduler::periodic(Duration period, std::function<void()> callback)
{
    // A zero period would fire forever without time moving.
    return add(period, std::max(period, Duration(1)), std::move(callback));
}

TimerHandle VirtualScheduler::add(Duration delay, Duration period, std::function<void()> callback)
{
    auto entry = std::make_shared<Entry>();
    entry->dueMs = nowMs_ + std::max<qint64>(delay.count(), 0);
    entry->sequence = nextSequence_++;
    entry->periodMs = period.count();
    entry->callback = std::move(callback);
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry);
}

void VirtualScheduler::advance(Duration step)
{
    const qint64 target = nowMs_ + std::max<qint64>(step.count(), 0);
    for (;;) {
        processEvents();
        std::erase_if(entries_, [](const auto &entry) { return !entry->active; });
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
            return a->dueMs != b->dueMs ? a->dueMs < b->dueMs : a->sequence < b->sequence;
        });
        if (next == entries_.end() || (*next)->dueMs > target)
            break;
        std::shared_ptr<Entry> entry = *next;
        nowMs_ = std::max(nowMs_, entry->dueMs);
        if (entry->periodMs > 0) {
            entry->dueMs += entry->periodMs;
            entry->sequence = nextSequence_++;
        } else {
            entry->active = false;
        }
        auto callback = entry->callback; // the callback may cancel or drop its own timer
        callback();
    }
    nowMs_ = target;
    processEvents();
}

void VirtualScheduler::jump(Duration step)
{
    nowMs_ += std::max<qint64>(step.count(), 0);
}

int VirtualScheduler::activeTimerCount() const
{
    return static_cast<int>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto &entry) { return entry->active; }));
}

void VirtualScheduler::processEvents()
{
    if (!QCoreApplication::instance())
        return;
    // Events posted while events are delivered wait for the next pass; a few passes let chains of
    // queued calls and resumed coroutines settle.
    for (int pass = 0; pass < 8; ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}
