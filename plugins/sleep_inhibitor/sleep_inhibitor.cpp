/*
 * Holds the process's one inhibitor in a function-local static: installing replaces it, and
 * reading before any install gives a null pointer.
 */
#include "sleep_inhibitor.h"

namespace {

std::shared_ptr<SleepInhibitor> &installedSleepInhibitor()
{
    static std::shared_ptr<SleepInhibitor> inhibitor;
    return inhibitor;
}

} // namespace

void installProcessSleepInhibitor(std::shared_ptr<SleepInhibitor> inhibitor)
{
    installedSleepInhibitor() = std::move(inhibitor);
}

std::shared_ptr<SleepInhibitor> processSleepInhibitor()
{
    return installedSleepInhibitor();
}
