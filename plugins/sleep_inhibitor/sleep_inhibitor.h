#pragma once

#include <QString>

#include <memory>

// Keeps the computer from going to sleep while the bridge prints, so a ticket is not cut off half way.
// One implementation per system; where the system offers no way, the bridge prints without one.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;

    // Asks the system not to sleep until `release`. Returns at once; the request completes on its own, and
    // a system that cannot be asked is left as it is. Asking again while held does nothing.
    virtual void acquire(const QString &why) = 0;
    // Lets the system sleep again at once. Harmless when nothing is held.
    virtual void release() = 0;
};

// The inhibitor the process's runtime uses: the host installs the platform's before the runtime is made.
// None until then, and in processes that print nothing.
void installProcessSleepInhibitor(std::shared_ptr<SleepInhibitor> inhibitor);
std::shared_ptr<SleepInhibitor> processSleepInhibitor();
