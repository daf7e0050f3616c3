#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

// One job outcome the server has not taken yet.
struct OwedOutcome {
    qint64 sequence = 0; // order of recording; identifies the entry
    qint64 jobId = 0;
    bool success = false;
    std::optional<QString> error;
    bool unreachable = false;
    // The activity-log line for the server taking it at the first try.
    QString logLine;
    // A try already went unanswered, or the outcome outlived a restart of the bridge.
    bool late = false;
};

// What the outcome outbox knows, as its records rebuild it: the snapshot's records first, then the
// journal's changes in order. Both the holder of the file and a reader without its lock use it.
struct OutboxState {
    struct Printed {
        qint64 jobId = 0;
        QDateTime at;
        bool success = true;
        std::optional<QString> error;
    };
    // A claimed or printing job and the drain that marked it.
    struct Mark {
        qint64 jobId = 0;
        qint64 drain = 0;
    };

    QString owner;
    QString business;
    QList<Mark> claimed;
    QList<Mark> printing;
    QList<OwedOutcome> outcomes;
    QList<Printed> printed;
    qint64 lastSequence = 0;

    // Applies one record; throws std::exception (a json one among them) for a record of the wrong shape.
    void apply(const nlohmann::json &record);
    // What waits: owed outcomes, tickets that were going out and claims nothing else answers for.
    int waiting() const;
    bool hasOutcomeOrPrinted(qint64 jobId) const;
};
