#pragma once

#include "plugins/sleep_inhibitor/sleep_inhibitor.h"

#include <functional>

// The system's way to keep awake: a logind inhibitor on Linux, a power assertion on macOS. `debug` gets
// the one line written when the system cannot be asked. Lives in its own library (it needs Qt D-Bus on
// Linux), which the host links; the engine reaches it only through `SleepInhibitor`.
std::shared_ptr<SleepInhibitor> platformSleepInhibitor(std::function<void(const QString &)> debug);
