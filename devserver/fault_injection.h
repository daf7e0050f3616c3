#pragma once

#include "bridge/core/scheduler.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

// A misbehaviour the server puts on for requests to one path, so clients can be tested against it.
struct Fault {
    // The request path; a "*" segment stands for any one segment ("/api/bridge/print/jobs/*/ack").
    QString path;
    // Answer with this status, `body` and `contentType` instead of handling the request.
    std::optional<int> status;
    QByteArray body = "{}";
    QByteArray contentType = "application/json";
    // Wait this long (on the server's scheduler) before answering or handling.
    Duration delay{0};
    // Never answer; the connection stays open until the client gives up.
    bool silent = false;
    // Close the connection without answering.
    bool drop = false;
    // How many more requests it applies to; nullopt: until cleared.
    std::optional<int> remaining;
    // How long it stays on once put on, as an outage of one path does; nullopt: until cleared.
    std::optional<Duration> lasts;
    // When it lifts by itself, on the server's clock: set from `lasts` as it is put on.
    std::optional<QDateTime> until;

    // From an admin request: {"path", "status", "message", "html", "body", "content_type", "delay_ms",
    // "silent", "drop", "times", "for_ms"}. "message" gives the body {"message": …}; "html": true a stock HTML error
    // page; "body" any text, sent as "content_type" (HTML by default). Throws HttpError 422.
    static Fault fromJson(const nlohmann::json &object);
};

// The faults in force, at most one per path.
class FaultInjection {
public:
    // Replaces any fault for the same path; one that `lasts` lifts by itself that long after `now`.
    void add(Fault fault, const QDateTime &now = {});
    void clear();
    // The fault that applies to a request for this path at `now`, if any; counts it against `remaining`.
    std::optional<Fault> take(const QString &path, const QDateTime &now = {});

private:
    std::vector<Fault> faults_;
};
