#pragma once

#include <QCoroTask>

class BridgeRuntime;

// Runs the engine without window or tray: every activity-log line and status change goes to standard
// output as it happens. Completes with the process exit code once the engine has nothing left to do.
QCoro::Task<int> runHeadless(BridgeRuntime &runtime);
