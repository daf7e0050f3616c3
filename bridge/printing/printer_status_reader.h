#pragma once

#include "bridge/models/printer_status.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QString>

#include <optional>

// What asking a printer for its status came to.
struct StatusReading {
    enum class Outcome {
        answered,     // `status` holds the answer
        noAnswer,     // connected, but no complete answer in time
        malformed,    // connected, and the answer was not status bytes
        notConnected, // the connection did not open in time: the job's own connection will tell more
    };
    // Constructors on purpose: g++ 12 destroys brace-initialised aggregate temporaries in co_await twice.
    explicit StatusReading(Outcome outcome_) : outcome(outcome_) {}
    explicit StatusReading(PrinterStatus status_) : outcome(Outcome::answered), status(status_) {}

    Outcome outcome;
    std::optional<PrinterStatus> status;
};

// Asks a printer for its real-time status on a short connection of its own, closed before it returns, so
// a job's connection carries nothing but the job. `EscPosStatusReader` does it over TCP.
class PrinterStatusReader {
public:
    virtual ~PrinterStatusReader() = default;
    // Never fails: every failure is one of the outcomes.
    virtual QCoro::Task<StatusReading> read(QString host, std::optional<QHostAddress> sourceAddress) = 0;
};
