// macOS: a power assertion keeps the system from idle sleep while the bridge prints. Compiled on macOS
// only (see plugins/CMakeLists.txt).
#include "plugins/sleep_inhibitor/platform_sleep_inhibitor.h"

#include <IOKit/pwr_mgt/IOPMLib.h>

namespace {

class PowerAssertionSleepInhibitor final : public SleepInhibitor {
public:
    ~PowerAssertionSleepInhibitor() override { release(); }

    void acquire(const QString &why) override
    {
        if (held_)
            return;
        const CFStringRef reason = why.toCFString();
        IOPMAssertionID assertion = kIOPMNullAssertionID;
        if (IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn, reason,
                                        &assertion) == kIOReturnSuccess) {
            assertion_ = assertion;
            held_ = true;
        }
        CFRelease(reason);
    }

    void release() override
    {
        if (!held_)
            return;
        IOPMAssertionRelease(assertion_);
        held_ = false;
    }

private:
    IOPMAssertionID assertion_ = kIOPMNullAssertionID;
    bool held_ = false;
};

} // namespace

std::shared_ptr<SleepInhibitor> platformSleepInhibitor(std::function<void(const QString &)>)
{
    return std::make_shared<PowerAssertionSleepInhibitor>();
}
