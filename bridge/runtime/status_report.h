#pragma once

#include "bridge/runtime/bridge_status.h"

#include <QString>

#include <nlohmann/json.hpp>

class BridgeRuntime;

// What a bridge without a runtime reports: between a reload's stop and its start "starting", unpaired
// "notPaired", waiting for another bridge of this user "starting" with a label that says so. An empty
// label is the status's own.
struct StatusWithoutRuntime {
    BridgeStatus status = BridgeStatus::starting;
    QString label;
};

// What `quillbeam_bridge status` shows: the running bridge's state as the answer to a status request.
// Keys, in this order: "version" (of this report, now 1), "bridge" (`bridgeKind`: "desktop" or "headless"),
// "pid", "status" ("notPaired", "starting", "idle", "printing", "offline"), "status_label", "running",
// "device", "business", "user", "server" (each null when unknown), "push_connected", "last_error" (null when
// none), "printers" (each with "id", "name", "address" (null without one), "reachable") and "log" (the
// newest ten activity-log lines, newest first), then "outcomes" (what the health row says of the outcomes
// owed to the server, null when nothing is owed). A missing runtime reports `withoutRuntime` with nothing
// else known.
nlohmann::ordered_json statusReport(const BridgeRuntime *runtime, const QString &bridgeKind,
                                    const StatusWithoutRuntime &withoutRuntime = {});

// The newest lines of the activity log a status report carries.
inline constexpr int statusReportLogLines = 10;
