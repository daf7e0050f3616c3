#pragma once

#include <QString>

#include <nlohmann/json.hpp>

class BridgeRuntime;

// What `quillbeam_bridge status` shows: the running bridge's state as the answer to a status request.
// Keys, in this order: "version" (of this report, now 1), "bridge" (`bridgeKind`: "desktop" or "headless"),
// "pid", "status" ("notPaired", "starting", "idle", "printing", "offline"), "status_label", "running",
// "device", "business", "user", "server" (each null when unknown), "push_connected", "last_error" (null when
// none), "printers" (each with "id", "name", "address" (null without one), "reachable") and "log" (the
// newest ten activity-log lines, newest first). A missing runtime (between a reload's stop and its start)
// reports "starting" with nothing else known.
nlohmann::ordered_json statusReport(const BridgeRuntime *runtime, const QString &bridgeKind);

// The newest lines of the activity log a status report carries.
inline constexpr int statusReportLogLines = 10;
