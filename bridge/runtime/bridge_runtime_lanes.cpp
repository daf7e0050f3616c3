// The printing lanes: the claimed jobs of each printer address print one at a time in the server's order,
// and lanes print side by side, so a jammed printer holds only its own tickets.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"

#include <QScopeGuard>

QString BridgeRuntime::_laneOf(const PulledJob &pulled)
{
    // Jobs that name no address (and unreadable ones) need no printer; they share a lane of their own.
    if (const auto *job = std::get_if<PrintJob>(&pulled))
        return job->printerIp.value_or(QString()).trimmed();
    return QString();
}

QList<qint64> BridgeRuntime::_pullablePrinterIds() const
{
    QList<qint64> ids;
    for (const qint64 id : reachableIds) {
        QString lane;
        for (const BridgePrinter &printer : printers) {
            if (printer.id == id)
                lane = printer.ip.value_or(QString()).trimmed();
        }
        if (lane.isEmpty() || lanes_.depth(lane) < PrintLanes<LaneJob>::laneDepthLimit)
            ids.append(id);
    }
    return ids;
}

void BridgeRuntime::_queueInLanes(const QList<PulledJob> &jobs, std::shared_ptr<BridgeApi> client,
                                  OutcomeOutbox::DrainId drain)
{
    QList<qint64> claimedIds;
    QList<QString> touched;
    for (const PulledJob &pulled : jobs) {
        const std::optional<qint64> id = std::holds_alternative<PrintJob>(pulled)
                                             ? std::optional<qint64>(std::get<PrintJob>(pulled).id)
                                             : std::get<UnreadableJob>(pulled).id;
        if (id && (lanes_.holds(*id) || outbox->printingInAnotherDrain(*id, drain))) {
            // Offered again while this device still holds it (in a lane, or going out for a pairing that is
            // ending): it prints once, from where it is.
            debugPrint(QStringLiteral("[bridge] job %1 is already queued; not queued again").arg(*id));
            continue;
        }
        const QString lane = _laneOf(pulled);
        lanes_.enqueue(lane, LaneJob(pulled, id, scheduler->monotonicNow(), client, drain));
        if (id)
            claimedIds.append(*id);
        if (!touched.contains(lane))
            touched.append(lane);
    }
    outbox->markClaimed(claimedIds, drain);
    for (const QString &lane : touched) {
        if (!laneDeadlines_.contains(lane))
            _armLaneDeadline(lane);
        if (!lanesRunning_.contains(lane)) {
            lanesRunning_.insert(lane);
            _startUnawaited(_runLane(lane), QStringLiteral("[bridge] printing lane"));
        }
    }
}

QCoro::Task<> BridgeRuntime::_runLane(QString lane)
{
    const WorkGuard hold(this);
    const auto done = qScopeGuard([this, lane] {
        lanesRunning_.remove(lane);
        laneDeadlines_.erase(lane);
        _wakeDrain();
    });
    for (;;) {
        std::optional<LaneJob> next = lanes_.takeNext(lane);
        if (!next)
            break;
        _armLaneDeadline(lane);
        const ReportResult result = co_await _printInLane(std::move(*next));
        lanes_.finished(lane);
        if (drain_ && drain_->leftOut.contains(lane) && lanes_.depth(lane) < PrintLanes<LaneJob>::laneDepthLimit) {
            // The last pull left this printer out for want of room; there is room now.
            drain_->leftOut.remove(lane);
            drain_->again = true;
            _wakeDrain();
        }
        // Between jobs the journal is folded into a snapshot once it has grown: while another lane prints
        // only at a larger size, so a lane that never falls quiet does not keep it growing.
        outbox->compactIfDue(lanes_.anyPrinting());
        if (result == ReportResult::unauthorised) {
            // Nothing can be reported with a refused credential: what waits stays with the server's claim.
            (void)lanes_.takeWaiting(lane);
            break;
        }
    }
}

QCoro::Task<BridgeRuntime::ReportResult> BridgeRuntime::_printInLane(LaneJob job)
{
    if (unauthorised_)
        co_return ReportResult::unauthorised;
    // Counted while it goes out, so a pairing that ends meanwhile waits for it before its revoke.
    const BridgeApi *claimedWith = job.client.get();
    ++ticketsOut_[claimedWith];
    const auto out = qScopeGuard([this, claimedWith] {
        if (--ticketsOut_[claimedWith] <= 0)
            ticketsOut_.remove(claimedWith);
        _wakeEndingPairings();
    });
    // Every outcome of a job goes through here: recorded in the outbox, then sent on its own. The lane goes
    // on to its next ticket at once: it never waits for the server's answer.
    const std::optional<JobReport> report = co_await _print(job.job, job.drain);
    if (!report)
        co_return ReportResult::told;
    if (!report->alreadyRecorded)
        outbox->record(report->jobId, report->success, report->error, report->unreachable, report->logLine,
                       report->digest, report->printer);
    // The outcome of an ending pairing's ticket goes with that pairing's end, before its revoke.
    if (!_isEnding(job.client))
        _pumpOutbox(running ? nullptr : job.client);
    co_return unauthorised_ ? ReportResult::unauthorised : ReportResult::told;
}

void BridgeRuntime::_armLaneDeadline(const QString &lane)
{
    const std::optional<Instant> deadline = lanes_.deadline(lane);
    if (!deadline) {
        laneDeadlines_.erase(lane);
        return;
    }
    const Duration left = std::max(Duration(0), *deadline - scheduler->monotonicNow());
    laneDeadlines_.insert_or_assign(lane, scheduler->singleShot(left, [this, lane] {
        // The front job would wait past the bound: it and everything behind it go back, so their order holds
        // when the server offers them again.
        const QList<LaneJob> late = lanes_.takeWaiting(lane);
        laneDeadlines_.erase(lane);
        if (late.isEmpty())
            return;
        _handBack(late, QStringLiteral("The printer was busy with earlier tickets for too long."),
                  QStringLiteral("Job %1: handed back, its printer is still busy with an earlier ticket."));
        _pumpOutbox();
        _wakeDrain();
    }));
}

void BridgeRuntime::_handBack(const QList<LaneJob> &jobs, const QString &error, const QString &logFormat)
{
    // Written down first, so what cannot be sent now goes with the outbox's next send.
    for (const LaneJob &job : jobs) {
        if (job.id)
            outbox->record(*job.id, false, error, true, logFormat.arg(*job.id));
    }
}

bool BridgeRuntime::_lanesIdle() const
{
    return lanes_.isEmpty() && lanesRunning_.isEmpty();
}
