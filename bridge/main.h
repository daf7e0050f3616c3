#pragma once

#include <QCoroTask>

class BridgeRuntime;
class Daemon;
class UpdateService;

// The long-lived objects that start-up wires together. `standard()` gives the process-wide singletons.
struct BridgeParts {
    BridgeParts(BridgeRuntime &runtimeRef, Daemon &daemonRef, UpdateService &updatesRef)
        : runtime(runtimeRef), daemon(daemonRef), updates(updatesRef)
    {}
    static BridgeParts standard();

    BridgeRuntime &runtime;
    Daemon &daemon;
    UpdateService &updates;
};

// The engine's start-up, run once per process by whoever embeds the logic library: purges legacy settings,
// sends every status change to the host, connects the host's menu and wake calls, the update gate and the
// application's resume to the engine, and starts the runtime when the device is paired and set to start by
// itself (without waiting for it). Completes with whether the device is paired, which decides the first screen.
QCoro::Task<bool> bridgeMain();
QCoro::Task<bool> bridgeMain(BridgeParts parts);

// Tells the engine whether the application is active (in the foreground). The desktop UI feeds it from
// QGuiApplication::applicationStateChanged; each return to active after having been inactive counts as a
// resume, which wakes the runtime. The first report only sets the state. Processes without a GUI never call it.
void setApplicationActive(bool active);

// The steps of start-up that every process that runs the bridge takes, the headless one included: legacy
// settings are purged before anything else reads them (with one debug line when there were any), and the
// device maker is read. Completes with whether legacy keys were purged.
QCoro::Task<bool> prepareBridgeProcess();
