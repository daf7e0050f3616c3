#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/models/printer_status.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

// When to ask a printer for its status again, and what it said last. A printable answer is trusted for a
// while, so a burst of tickets pays for one question; a printer that keeps not answering (it has no
// status support) is left alone for a long while, so it costs no latency. Keyed by printer; times on the
// monotonic clock.
class PrinterStatusCache {
public:
    static constexpr Duration trustReady = std::chrono::seconds(10);
    static constexpr int nonAnswersBeforeRest = 3;
    static constexpr Duration restAfterNonAnswers = std::chrono::minutes(10);
    static constexpr Duration nearEndWarningInterval = std::chrono::hours(1);

    // False while a printable answer is fresh or the printer rests after not answering.
    bool shouldAsk(const QString &printer, Instant now) const;
    void answered(const QString &printer, PrinterStatus status, Instant now);
    // Not answered, or answered something that is not a status. True when this starts a rest.
    bool notAnswered(const QString &printer, Instant now);
    // The last answer, however old.
    std::optional<PrinterStatus> last(const QString &printer) const;
    // True at most once per `nearEndWarningInterval` for each printer; counts as the warning given.
    bool takeNearEndWarning(const QString &printer, Instant now);

private:
    struct Entry {
        std::optional<PrinterStatus> status;
        std::optional<Instant> answeredAt;
        int nonAnswers = 0;
        std::optional<Instant> restUntil;
        std::optional<Instant> warnedAt;
    };
    QHash<QString, Entry> entries_;
};
