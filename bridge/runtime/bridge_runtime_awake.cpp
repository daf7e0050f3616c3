// Awake while printing: a computer that goes to sleep in the middle of a ticket cuts it off.
#include "bridge_runtime.h"

#include <chrono>

namespace {
// Longer than any drain should take (5 jobs, each bounded); a drain stuck beyond it must not keep the
// computer awake for ever.
constexpr Duration awakeLimit = std::chrono::seconds(30);
} // namespace

void BridgeRuntime::_stayAwake()
{
    if (!sleepInhibitor || awake_ || awakeSpent_)
        return;
    awake_ = true;
    sleepInhibitor->acquire(QStringLiteral("Printing tickets"));
    awakeLimit_ = scheduler->singleShot(awakeLimit, [this] {
        // Released from its own callback: the handle goes first, so cancelling it does not touch the timer.
        auto expired = std::move(awakeLimit_);
        // Not again in this drain, however many more rounds it prints.
        awakeSpent_ = true;
        _allowSleep();
    });
}

void BridgeRuntime::_allowSleep()
{
    awakeLimit_.reset();
    if (!awake_)
        return;
    awake_ = false;
    sleepInhibitor->release();
}
