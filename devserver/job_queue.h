#pragma once

#include "bridge/core/scheduler.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

enum class JobState { queued, claimed, printed, failed };

// "queued", "claimed", "printed" or "failed".
QString jobStateText(JobState state);

// One step in a job's life, kept for the admin view.
struct JobEvent {
    QDateTime at;
    QString event; // "queued", "claimed", "printed", "failed", "handed_back", "lease_expired",
                   // "acknowledged_again" (a repeat of the last acknowledgement)
    std::optional<int> deviceId;
    QString detail;
};

struct QueuedJob {
    int id = 0;
    int printerId = 0;
    QString escpos; // base64 of the printer bytes, passed on as given
    QString purpose;
    JobState state = JobState::queued;
    // The device that holds the claim, or held it last.
    std::optional<int> deviceId;
    QDateTime claimedAt;
    // The claim ran out without an acknowledgement: the ticket may or may not have printed.
    bool unconfirmed = false;
    QString error;
    // Devices that handed the job back as unreachable, and until when it is not offered to them again.
    std::map<int, QDateTime> handedBackUntil;
    // The acknowledgement the job last took, so that a device repeating it (its answer was lost) is told
    // it was taken rather than refused.
    struct Acknowledgement {
        int deviceId = 0;
        bool success = false;
        bool unreachable = false;
        QString error;
        friend bool operator==(const Acknowledgement &, const Acknowledgement &) = default;
    };
    std::optional<Acknowledgement> lastAcknowledgement;
    std::vector<JobEvent> history;
};

enum class AckOutcome { accepted, unknownJob, notHolder, alreadyAcknowledged };

// The print queue with claims: a device claims jobs for the printers it can reach and acknowledges each
// one. A claim that is never acknowledged is not put back, because a second copy of a kitchen ticket is
// worse than a visible failure: it fails and is marked unconfirmed.
class JobQueue {
public:
    JobQueue(std::shared_ptr<Scheduler> scheduler, Duration claimLease, Duration handBackWindow);

    int add(int printerId, const QString &escpos, const QString &purpose);
    // Claims up to `limit` queued jobs of the given printers for the device, oldest first.
    std::vector<QueuedJob> claim(int deviceId, const QSet<int> &printerIds, int limit);
    // success → printed; failure → failed with the error; unreachable → queued again, kept from this
    // device for the hand-back window. An acknowledgement that arrives after the lease ran out still
    // settles the unconfirmed job, since it says what really happened. A repeat of the acknowledgement the
    // job last took, by the same device and before anyone claimed it again, is accepted and changes
    // nothing; only a different outcome for an acknowledged job is refused.
    AckOutcome ack(int jobId, int deviceId, bool success, const QString &error, bool unreachable);
    std::vector<QueuedJob> jobs();
    // How many jobs are in this state, without copying them.
    int count(JobState state);
    // Takes the printed and failed jobs out of the queue, as a long-running server archives them; ids go on.
    std::vector<QueuedJob> takeSettled();
    // Forgets every job and numbers the next one `nextId`, as a server restored from an old backup does;
    // how many jobs were forgotten.
    int restartIds(int nextId = 1);

private:
    void _expireLeases();
    void _record(QueuedJob &job, const QString &event, std::optional<int> deviceId, const QString &detail = {});

    std::shared_ptr<Scheduler> scheduler_;
    Duration claimLease_;
    Duration handBackWindow_;
    std::map<int, QueuedJob> jobs_;
    int nextId_ = 1;
};
