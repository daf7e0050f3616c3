#pragma once

#include "chaos_options.h"

#include <QString>

#include <map>
#include <vector>

// The misbehaviours a chaos run puts on. Server faults apply to the next few requests of one path within
// a window (a fault no request met by then is lifted, so it cannot hit a request much later); push and
// printer faults are windows too, except the drops and errors, which happen once.
enum class ChaosFault {
    serverError,   // 500, 502 or 503 instead of the answer
    slowAnswer,    // the answer held back, sometimes past the bridge's request time-out
    pushDrop,      // every push socket cut off without a closing handshake
    pushError,     // pusher:error to every socket, which then closes
    pushSilent,    // window: the push service sends nothing and ignores what comes in
    refusedAuth,   // window: channel authorisation answers 403 (the sockets are dropped as it begins)
    printerRefuse, // window: connection attempts to the printer are refused
    printerSilent, // window: connection attempts hang
    printerReset,  // window: the printer resets every connection after a few kilobytes
    bridgeRestart, // the bridge is stopped and started again, as a reload does (only when asked for)
    bridgeKill,    // the bridge process is killed as its next acknowledgement arrives, then started again
    ackOutage,     // window: every acknowledgement is answered 503 while pulls keep working
};

QString chaosFaultName(ChaosFault fault);

struct ChaosEvent {
    Duration at{0};
    ChaosFault fault = ChaosFault::serverError;
    Duration length{0}; // windows only (every fault but pushDrop and pushError)
    int printer = 0;    // printer faults: 1 or 2
    QString path;       // server faults
    int status = 0;     // serverError
    Duration delay{0};  // slowAnswer
    int times = 1;      // server faults: how many requests in a row
};

struct ChaosJobPlan {
    Duration at{0};
    int number = 0;  // 1, 2, … in the order queued
    int printer = 0; // 1 or 2
    qsizetype size = 0;
    bool large = false;
};

// The seeded schedule of a run: the same seed and options give the same faults and jobs at the same
// offsets from the start (what the bridge makes of them depends on timing, and varies).
struct ChaosPlan {
    std::vector<ChaosEvent> events; // by `at`
    std::vector<ChaosJobPlan> jobs; // by `at`

    static ChaosPlan make(const ChaosOptions &options);
    // How many of each fault the plan puts on.
    std::map<ChaosFault, int> faultCounts() const;
};
