#pragma once

#include "bridge/services/bridge_runtime.h"

#include <QCoroTask>

#include <functional>

// Sends each new status to whoever shows it (the host's status item, a service's status line).
using StatusPublisher = std::function<void(BridgeStatus)>;

// The engine's start-up, run once per process: purge legacy settings, wire status publishing, and
// start the runtime by itself when the device is paired and set to start automatically. Completes
// with whether the device is paired, which decides the first screen. The runtime's start is not awaited.
QCoro::Task<bool> bridgeMain(BridgeRuntime &runtime, StatusPublisher publish);
