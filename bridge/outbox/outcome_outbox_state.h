#pragma once

#include "bridge/outbox/printed_jobs.h"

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
    // The digest of the job's printer bytes, for a job that printed (or may have); empty when not known.
    QByteArray digest;
};

// What the outcome outbox knows, as its records rebuild it: the snapshot's records first, then the
// journal's changes in order. Both the holder of the file and a reader without its lock use it.
struct OutboxState {
    // A claimed or printing job and the drain that marked it (and, while printing, the digest of its bytes).
    struct Mark {
        qint64 jobId = 0;
        qint64 drain = 0;
        QByteArray digest;
        std::optional<qint64> printer;
    };

    QString owner;
    QString business;
    QList<Mark> claimed;
    QList<Mark> printing;
    QList<OwedOutcome> outcomes;
    // The jobs printed (or possibly printed), each known by its id, the digest of its bytes and its printer: a
    // job offered again with the same id and other bytes is another job. Records of earlier versions have no
    // digest: the id alone guards the job.
    PrintedJobs printed;
    qint64 lastSequence = 0;

    // Whether a printed (or possibly printed) job with `digest` is the job kept as `kept`: the same id and
    // the same bytes, or an id kept without a digest.
    static bool sameJob(const QByteArray &kept, const QByteArray &digest)
    {
        return kept.isEmpty() || digest.isEmpty() || PrintedJob::digestOf(kept) == PrintedJob::digestOf(digest);
    }

    // Applies one record; throws std::exception (a json one among them) for a record of the wrong shape.
    void apply(const nlohmann::json &record);
    // What waits: owed outcomes, tickets that were going out and claims nothing else answers for.
    int waiting() const;
    bool hasOutcomeOrPrinted(qint64 jobId) const;
};
