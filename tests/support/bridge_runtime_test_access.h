/*
 * Forwards calls and hands out references into a BridgeRuntime that the test owns, keeping no
 * state of its own. It compiles only while the runtime grants this struct access to its private
 * members, and renaming one of them there means changing it here too.
 */
#pragma once

#include "bridge/runtime/bridge_runtime.h"

// Reaches the runtime's private state and operations from tests: to set up a situation directly, and to
// look at what the runtime shows nobody else. Each field by its own name, as a reference.
struct BridgeRuntimeTestAccess {
    static void setStatus(BridgeRuntime &runtime, BridgeStatus status) { runtime._setStatus(status); }
    static void addLog(BridgeRuntime &runtime, const QString &message) { runtime._addLog(message); }
    // Passes the task on without awaiting it, so the caller has to await it, or hold it as Started
    // does, to learn when the check ends or whether it threw.
    static QCoro::Task<> checkWatchdog(BridgeRuntime &runtime) { return runtime._checkWatchdog(); }
    static void fail(BridgeRuntime &runtime, const BridgeApiException &error) { runtime._fail(error); }

    // The return type follows the field's declared type. A caller that writes `auto x =
    // scheduler(runtime)` gets a copy; `auto &x` stays bound to the field, and must not outlive
    // the runtime.
    static auto &scheduler(BridgeRuntime &runtime) { return runtime.scheduler; }
    static auto &probe(BridgeRuntime &runtime) { return runtime.probe; }
    static auto &statusReader(BridgeRuntime &runtime) { return runtime.statusReader; }
    static auto &sleepInhibitor(BridgeRuntime &runtime) { return runtime.sleepInhibitor; }
    static auto &api(BridgeRuntime &runtime) { return runtime.api; }
    static auto &pollTimer(BridgeRuntime &runtime) { return runtime.pollTimer; }
    static auto &watchdogTimer(BridgeRuntime &runtime) { return runtime.watchdogTimer; }
    static auto &networkSubscription(BridgeRuntime &runtime) { return runtime.networkSubscription; }
    static auto &session(BridgeRuntime &runtime) { return runtime.session; }
    static auto &printers(BridgeRuntime &runtime) { return runtime.printers; }
    static auto &reachableIds(BridgeRuntime &runtime) { return runtime.reachableIds; }
    static auto &logLines(BridgeRuntime &runtime) { return runtime.logLines; }
    static auto &running(BridgeRuntime &runtime) { return runtime.running; }
    static auto &pushConnected(BridgeRuntime &runtime) { return runtime.pushConnected; }
    static auto &rebuilding(BridgeRuntime &runtime) { return runtime.rebuilding; }
    static auto &reachabilityCheckedAt(BridgeRuntime &runtime) { return runtime.reachabilityCheckedAt; }
    static auto &reachabilityNetworkKey(BridgeRuntime &runtime) { return runtime.reachabilityNetworkKey; }
    static auto &retryIndex(BridgeRuntime &runtime) { return runtime.retryIndex; }
    static auto &lastError(BridgeRuntime &runtime) { return runtime.lastError; }
    static auto &lastSuccessAt(BridgeRuntime &runtime) { return runtime.lastSuccessAt; }
    // Assigning through this reference bypasses _setStatus and whatever it does besides storing
    // the value; setStatus above goes through it.
    static auto &status(BridgeRuntime &runtime) { return runtime.status; }
};
