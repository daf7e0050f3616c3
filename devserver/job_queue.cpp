/*
 * Keeps print jobs and moves them through their states: add() queues, claim() lends jobs to a
 * device for a limited time, and ack() settles them as printed or failed or puts them back in the
 * queue. A claim that runs out makes the job failed but unconfirmed, and its holder may still
 * report the true result. The public calls that look at job states expire old claims first, so
 * they work on current states. Each change is written to the job's history.
 */
#include "job_queue.h"

#include <QStringList>

#include <algorithm>

QString jobStateText(JobState state)
{
    switch (state) {
    case JobState::queued:
        return QStringLiteral("queued");
    case JobState::claimed:
        return QStringLiteral("claimed");
    case JobState::printed:
        return QStringLiteral("printed");
    case JobState::failed:
        return QStringLiteral("failed");
    }
    return {};
}

JobQueue::JobQueue(std::shared_ptr<Scheduler> scheduler, Duration claimLease, Duration handBackWindow)
    : scheduler_(std::move(scheduler)), claimLease_(claimLease), handBackWindow_(handBackWindow)
{}

int JobQueue::add(int printerId, const QString &escpos, const QString &purpose)
{
    QueuedJob job;
    job.id = nextId_++;
    job.printerId = printerId;
    job.escpos = escpos;
    job.purpose = purpose;
    _record(job, QStringLiteral("queued"), std::nullopt);
    jobs_.emplace(job.id, std::move(job));
    // The counter has already moved on: with nextId_ at 7 the job gets 7, the counter becomes 8
    // and 7 is returned.
    return nextId_ - 1;
}

std::vector<QueuedJob> JobQueue::claim(int deviceId, const QSet<int> &printerIds, int limit)
{
    _expireLeases();
    const QDateTime now = scheduler_->now();
    std::vector<QueuedJob> claimed;
    for (auto &[id, job] : jobs_) {
        if (int(claimed.size()) >= limit)
            break;
        if (job.state != JobState::queued || !printerIds.contains(job.printerId))
            continue;
        // Only the device that handed the job back has to wait; another device serving the same
        // printer can claim it right away.
        const auto handedBack = job.handedBackUntil.find(deviceId);
        if (handedBack != job.handedBackUntil.end() && handedBack->second > now)
            continue;
        job.state = JobState::claimed;
        job.deviceId = deviceId;
        // Forgets the answer to an earlier claim, so the same answer to this new claim is not
        // mistaken for a repeat.
        job.lastAcknowledgement.reset();
        job.claimedAt = now;
        job.error.clear();
        _record(job, QStringLiteral("claimed"), deviceId);
        // Copied after the changes, so the caller sees the job as claimed, with its history entry.
        claimed.push_back(job);
    }
    return claimed;
}

AckOutcome JobQueue::ack(int jobId, int deviceId, bool success, const QString &error, bool unreachable)
{
    _expireLeases();
    const auto found = jobs_.find(jobId);
    if (found == jobs_.end())
        return AckOutcome::unknownJob;
    QueuedJob &job = found->second;
    // Brought to one form so repeats compare equal: on success the error text and the unreachable
    // flag are dropped, as they mean nothing there.
    const QueuedJob::Acknowledgement acknowledgement{deviceId, success, !success && unreachable,
                                                     success ? QString() : error};
    // A device that missed the reply may send the same acknowledgement again. It is accepted
    // without changing the job's state, so a repeated hand-back doesn't extend the waiting time.
    if (job.state != JobState::claimed && job.lastAcknowledgement == acknowledgement &&
        !(job.state == JobState::failed && job.unconfirmed)) {
        _record(job, QStringLiteral("acknowledged_again"), deviceId);
        return AckOutcome::accepted;
    }
    // A handed-back job still names its last holder, so the device alone is not enough: while the
    // job is queued, nobody holds it.
    if (job.deviceId != deviceId || job.state == JobState::queued)
        return AckOutcome::notHolder;
    const bool late = job.state == JobState::failed && job.unconfirmed;
    if (job.state != JobState::claimed && !late)
        return AckOutcome::alreadyAcknowledged;

    // Joined with ": " below, so a late failure reads "acknowledged after the claim ran out: paper
    // out", and an ordinary one just "paper out".
    QStringList detail;
    if (late)
        detail << QStringLiteral("acknowledged after the claim ran out");
    if (!success && !error.isEmpty())
        detail << error;
    job.unconfirmed = false;
    job.lastAcknowledgement = acknowledgement;
    if (success) {
        job.state = JobState::printed;
        job.error.clear();
        _record(job, QStringLiteral("printed"), deviceId, detail.join(QStringLiteral(": ")));
    } else if (unreachable) {
        job.state = JobState::queued;
        job.error.clear();
        job.handedBackUntil[deviceId] = scheduler_->now().addMSecs(handBackWindow_.count());
        _record(job, QStringLiteral("handed_back"), deviceId, detail.join(QStringLiteral(": ")));
    } else {
        job.state = JobState::failed;
        job.error = error;
        _record(job, QStringLiteral("failed"), deviceId, detail.join(QStringLiteral(": ")));
    }
    return AckOutcome::accepted;
}

std::vector<QueuedJob> JobQueue::jobs()
{
    _expireLeases();
    std::vector<QueuedJob> all;
    all.reserve(jobs_.size());
    for (const auto &[id, job] : jobs_)
        all.push_back(job);
    return all;
}

int JobQueue::count(JobState state)
{
    _expireLeases();
    return int(
        std::count_if(jobs_.begin(), jobs_.end(), [&](const auto &entry) { return entry.second.state == state; }));
}

// Moves the settled jobs out of the queue, including failed ones still unconfirmed. A later
// acknowledgement for any of them gets unknownJob.
std::vector<QueuedJob> JobQueue::takeSettled()
{
    _expireLeases();
    std::vector<QueuedJob> settled;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.state == JobState::printed || it->second.state == JobState::failed) {
            settled.push_back(std::move(it->second));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    return settled;
}

int JobQueue::restartIds(int nextId)
{
    const int forgotten = int(jobs_.size());
    // Emptying the queue first keeps the restarted ids from colliding with jobs already stored.
    jobs_.clear();
    nextId_ = nextId;
    return forgotten;
}

// Leases are checked whenever the queue is used rather than on a timer: nobody can observe a job
// between two uses, and the queue then needs nothing but the clock.
void JobQueue::_expireLeases()
{
    const QDateTime now = scheduler_->now();
    for (auto &[id, job] : jobs_) {
        // A claim ends exactly when its lease is up: with 120 seconds, one made at 12:00:00 has
        // expired at 12:02:00. The job keeps its deviceId, by which ack() recognises a late answer
        // from the holder.
        if (job.state != JobState::claimed || job.claimedAt.addMSecs(claimLease_.count()) > now)
            continue;
        job.state = JobState::failed;
        job.unconfirmed = true;
        job.error = QStringLiteral("Not acknowledged in time; the ticket may or may not have printed.");
        _record(job, QStringLiteral("lease_expired"), job.deviceId);
    }
}

void JobQueue::_record(QueuedJob &job, const QString &event, std::optional<int> deviceId, const QString &detail)
{
    job.history.push_back({scheduler_->now(), event, deviceId, detail});
}
