#pragma once

#include "bridge/models/bridge_printer.h"
#include "bridge/models/bridge_session.h"
#include "bridge/models/poll_policy.h"
#include "bridge/models/print_job.h"

#include <QCoroTask>
#include <QList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

// An element of a pull answer that is not a readable job. It fails alone: the other jobs of the answer
// still print, and the server is told about this one when its id could be read.
struct UnreadableJob {
    std::optional<qint64> id;
    QString reason;
};

// One element of a pull answer, in the server's order.
using PulledJob = std::variant<PrintJob, UnreadableJob>;

// The runtime's view of the business server's bridge API. `BridgeApiClient` speaks it over HTTPS; tests
// substitute their own. Every operation fails with BridgeApiException for a rejected or failed request,
// and with JsonTypeError for an answer of the wrong shape.
class BridgeApi {
public:
    virtual ~BridgeApi() = default;

    // The device credential every request carries; the push client authorises with it too.
    virtual QString token() const = 0;
    // The poll policy of the last answer that carried one.
    virtual std::optional<PollPolicy> poll() const = 0;

    virtual QCoro::Task<BridgeSession> session() = 0;
    virtual QCoro::Task<QList<BridgePrinter>> printers() = 0;
    // At most 5 jobs of the given printers, claimed for this device. An element that does not read as a
    // job comes as an UnreadableJob; only an answer whose "jobs" or "poll" has the wrong type fails whole.
    virtual QCoro::Task<QList<PulledJob>> pull(QList<qint64> reachablePrinterIds) = 0;
    virtual QCoro::Task<> ackJob(qint64 jobId, bool success, std::optional<QString> error = std::nullopt,
                                 bool unreachable = false) = 0;
    virtual QCoro::Task<> revoke() = 0;
    // After closing, every request fails with "Could not reach the server.".
    virtual void close() = 0;
};

// Whether the device credential may be sent to `url` for a device paired with the server at `serverUrl`: only
// to the paired server's own origin (scheme, host and port), over http only when the pairing itself is.
bool credentialMayTravelTo(const QString &url, const QString &serverUrl);

// Makes the client for a server address and device credential.
using ApiFactory = std::function<std::shared_ptr<BridgeApi>(const QString &serverUrl, const QString &token)>;
