// The checks of a chaos run: every job's outcome on the server against what reached its printer.
#include "chaos_report.h"

#include "bridge/outbox/outcome_outbox.h"
#include "chaos_tickets.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>

namespace {

bool isAcknowledgement(const QString &event)
{
    return event == QLatin1String("printed") || event == QLatin1String("failed") ||
           event == QLatin1String("handed_back");
}

struct Arrivals {
    int inFull = 0;
    int cutByPrinter = 0; // a prefix, then the printer reset the connection
    int cutOtherwise = 0; // a prefix, and the connection ended without a reset by the printer
};

bool overlaps(const ChaosWindow &window, const QDateTime &from, const QDateTime &to)
{
    const QDateTime windowEnd = window.to.isValid() ? window.to : to;
    return window.from <= to && windowEnd >= from;
}

bool isPrinterFault(ChaosFault fault)
{
    return fault == ChaosFault::printerRefuse || fault == ChaosFault::printerSilent ||
           fault == ChaosFault::printerReset;
}

bool isAcknowledgementFault(const ChaosWindow &window)
{
    return (window.fault == ChaosFault::serverError || window.fault == ChaosFault::slowAnswer ||
            window.fault == ChaosFault::ackOutage) &&
           window.path.endsWith(QLatin1String("/ack"));
}

// When the job's claim ran out, if it did since `claimed`.
QDateTime leaseRanOutAt(const QueuedJob &job, const QDateTime &claimed)
{
    for (const JobEvent &event : job.history) {
        if (event.event == QLatin1String("lease_expired") && event.at >= claimed)
            return event.at;
    }
    return {};
}

// The job's last claim, and when its outcome was settled after it (empty while still open).
std::pair<QDateTime, QDateTime> lastClaimOf(const QueuedJob &job)
{
    QDateTime claimed;
    QDateTime settled;
    for (const JobEvent &event : job.history) {
        if (event.event == QLatin1String("claimed")) {
            claimed = event.at;
            settled = QDateTime();
        } else if (claimed.isValid() && !settled.isValid() && event.event != QLatin1String("acknowledged_again")) {
            settled = event.at;
        }
    }
    return {claimed, settled};
}

// How long a bridge takes at most to read a pull's answer and mark its jobs claimed, on a loaded machine.
constexpr qint64 pullReadWithinMs = 1000;

} // namespace

// Why a job that did not print ended as it did, from the evidence of its last claim:
// - an acknowledgement of it reached the server while a fault was on the acknowledgements: the server
//   was unreachable when its outcome was due;
// - no acknowledgement of it ever came: when nothing of its pull was ever acknowledged, the pull's answer
//   never reached the bridge (server unreachable); when the last acknowledgement of its pull met a fault,
//   the server was not answering when its turn came (server unreachable); when an earlier one did and
//   the server answered again, the bridge left it behind (abandoned);
// - the bridge was killed within a second of the claim, before any job of the pull was acknowledged: the
//   pull's answer may never have been read (server unreachable, like a lost answer);
// - a job of the pull claimed again while its earlier claim's outcome may still be owed says nothing
//   of this pull: its acknowledgements may be that outcome;
// - its bytes never arrived in full and its printer was under a fault between the claim and the end of
//   its outcome: the printer was really unavailable;
// - otherwise the bridge let go of a job it could have printed and reported (abandoned).
ChaosCause ChaosReport::causeOf(const QueuedJob &job, int printer, bool delivered, const ChaosEvidence &evidence,
                                const QDateTime &end)
{
    // A kill on one lane's acknowledgement finds the other lanes mid-ticket: those can only end as "may
    // have printed", whatever the printer and the server were doing.
    if (job.state == JobState::failed && !job.unconfirmed && job.error == OutcomeOutbox::crashError())
        return ChaosCause::stoppedMidSend;
    const auto [claimed, lastSettled] = lastClaimOf(job);
    if (!claimed.isValid())
        return ChaosCause::abandoned; // never even pulled
    // Claimed and left through an acknowledgement outage: once the outage was over the server answered
    // everything, and the bridge had the grace period and more to print the job or hand it back before
    // its claim ran out. Nothing it sent for it since the outage: it let go of it.
    // (Unless the pull's own answer was held back: the bridge may never have seen the job.)
    const bool pullHeldBack = std::any_of(evidence.windows.begin(), evidence.windows.end(), [&](const ChaosWindow &w) {
        return w.fault == ChaosFault::slowAnswer && w.path.endsWith(QLatin1String("/pull")) &&
               overlaps(w, claimed, claimed);
    });
    // The bridge was killed just after the claim, and nothing says it read the pull's answer before it died:
    // none of the pull's jobs acknowledged between the claim and the kill.
    const auto batch = evidence.claimBatches.find(claimed);
    const bool pullLostToKill = std::any_of(evidence.kills.begin(), evidence.kills.end(), [&](const QDateTime &kill) {
        if (kill < claimed || claimed.msecsTo(kill) > pullReadWithinMs)
            return false;
        for (const int other : batch == evidence.claimBatches.end() ? std::vector<int>{} : batch->second) {
            const auto arrivals = evidence.acknowledgements.find(other);
            if (arrivals == evidence.acknowledgements.end() || evidence.claimsWhileOwing.count({claimed, other}))
                continue;
            if (std::any_of(arrivals->second.begin(), arrivals->second.end(),
                            [&](const QDateTime &arrival) { return arrival >= claimed && arrival <= kill; }))
                return false;
        }
        return true;
    });
    if (pullLostToKill && !delivered)
        return ChaosCause::serverUnreachable;
    if (const QDateTime ranOut = leaseRanOutAt(job, claimed); job.unconfirmed && ranOut.isValid() && !pullHeldBack) {
        const auto arrivals = evidence.acknowledgements.find(job.id);
        for (const ChaosWindow &window : evidence.windows) {
            if (window.fault != ChaosFault::ackOutage || !window.to.isValid() || !overlaps(window, claimed, ranOut) ||
                window.to.addMSecs(evidence.outcomeGrace.count()) > ranOut)
                continue;
            const bool sentSince = arrivals != evidence.acknowledgements.end() &&
                                   std::any_of(arrivals->second.begin(), arrivals->second.end(),
                                               [&](const QDateTime &arrival) { return arrival >= window.to; });
            if (!sentSince)
                return ChaosCause::abandoned;
        }
    }
    // Still queued at the end (handed back): it was the bridge's to pull again until then.
    const QDateTime settled = !lastSettled.isValid() || job.state == JobState::queued ? end : lastSettled;

    const auto faultedAt = [&](const QDateTime &at) {
        return std::any_of(evidence.windows.begin(), evidence.windows.end(), [&](const ChaosWindow &window) {
            return isAcknowledgementFault(window) && overlaps(window, at, at);
        });
    };
    // Only what the holder of its last claim sent: an acknowledgement of an earlier claim (a hand-back
    // before it was pulled again) says nothing of whether this claim's answer reached the bridge.
    std::vector<QDateTime> ownArrivals;
    if (const auto arrivals = evidence.acknowledgements.find(job.id); arrivals != evidence.acknowledgements.end()) {
        std::copy_if(arrivals->second.begin(), arrivals->second.end(), std::back_inserter(ownArrivals),
                     [&](const QDateTime &arrival) { return arrival >= claimed; });
    }
    const bool acknowledged = !ownArrivals.empty();
    if (acknowledged && std::any_of(ownArrivals.begin(), ownArrivals.end(), faultedAt))
        return ChaosCause::serverUnreachable;
    if (!acknowledged) {
        // The acknowledgements of the other jobs of its pull, in order.
        std::vector<QDateTime> batchArrivals;
        for (const int other : batch == evidence.claimBatches.end() ? std::vector<int>{} : batch->second) {
            const auto otherArrivals = evidence.acknowledgements.find(other);
            // A job claimed again while an outcome of its earlier claim may still be owed: its
            // acknowledgements may be that outcome, sent by a bridge that never read this pull.
            if (evidence.claimsWhileOwing.count({claimed, other}))
                continue;
            if (other != job.id && otherArrivals != evidence.acknowledgements.end()) {
                for (const QDateTime &arrival : otherArrivals->second) {
                    if (arrival >= claimed && arrival <= settled)
                        batchArrivals.push_back(arrival);
                }
            }
        }
        std::sort(batchArrivals.begin(), batchArrivals.end());
        // Nothing of the pull was ever acknowledged: its answer never reached the bridge.
        if (batchArrivals.empty() && !delivered && evidence.claimBatches.count(claimed))
            return ChaosCause::serverUnreachable;
        // The last word on its pull met a fault: the server was not answering when its turn came. An
        // earlier one did, and the server answered again afterwards: the bridge left it behind.
        if (!batchArrivals.empty() && faultedAt(batchArrivals.back()))
            return ChaosCause::serverUnreachable;
        if (std::any_of(batchArrivals.begin(), batchArrivals.end(), faultedAt))
            return ChaosCause::abandoned;
    }
    if (!delivered) {
        for (const ChaosWindow &window : evidence.windows) {
            if (isPrinterFault(window.fault) && window.printer == printer && overlaps(window, claimed, settled))
                return ChaosCause::printerUnavailable;
        }
    }
    return ChaosCause::abandoned;
}

namespace {

QString jobName(const ChaosTicket &ticket)
{
    return QStringLiteral("job %1 (server id %2, printer %3%4)")
        .arg(ticket.number)
        .arg(ticket.jobId)
        .arg(ticket.printer)
        .arg(ticket.large ? QStringLiteral(", large") : QString());
}

} // namespace

void ChaosBridgeLog::read(const QString &line, const QDateTime &at)
{
    static const QRegularExpression printedLine(QStringLiteral("  Printed job (\\d+)$"));
    static const QRegularExpression failedLine(QStringLiteral("  Job (\\d+) failed: "));
    static const QRegularExpression handedBackLine(QStringLiteral("  Job (\\d+): printer unreachable"));
    static const QRegularExpression latePrintedLine(
        QStringLiteral("  Job (\\d+): the server now knows it printed\\.$"));
    static const QRegularExpression anyJobLine(QStringLiteral("[Jj]ob (\\d+)"));
    if (const auto match = printedLine.match(line); match.hasMatch())
        printed.insert(match.captured(1).toInt());
    if (const auto match = latePrintedLine.match(line); match.hasMatch())
        printed.insert(match.captured(1).toInt());
    if (const auto match = anyJobLine.match(line); match.hasMatch())
        mentioned[match.captured(1).toInt()] = at;
    if (const auto match = failedLine.match(line); match.hasMatch())
        failed.insert(match.captured(1).toInt());
    if (const auto match = handedBackLine.match(line); match.hasMatch())
        ++handedBack[match.captured(1).toInt()];
}

void ChaosReport::check(const std::vector<QueuedJob> &serverJobs, const std::map<int, ChaosTicket> &ticketsByJobId,
                        const std::vector<ChaosDelivery> &deliveries,
                        const std::map<int, QHostAddress> &printerAddresses, const ChaosBridgeLog &bridgeLog,
                        const ChaosEvidence &evidenceIn)
{
    const QDateTime checkedAt = QDateTime::currentDateTime();
    ChaosEvidence evidence = evidenceIn;
    for (const QueuedJob &job : serverJobs) {
        bool owing = false; // claimed before, and not answered for since
        for (const JobEvent &event : job.history) {
            if (event.event == QLatin1String("claimed")) {
                evidence.claimBatches[event.at].push_back(job.id);
                if (owing)
                    evidence.claimsWhileOwing.insert({event.at, job.id});
                owing = true;
            } else if (isAcknowledgement(event.event)) {
                owing = false;
            }
        }
    }
    std::map<int, int> jobIdByNumber;
    for (const auto &[jobId, ticket] : ticketsByJobId)
        jobIdByNumber[ticket.number] = jobId;

    // Every connection that carried bytes belongs to exactly one job and to that job's printer.
    std::map<int, Arrivals> arrivals;
    for (const ChaosDelivery &delivery : deliveries) {
        if (delivery.resetByPrinter)
            ++resetDeliveries;
        const std::optional<int> number = chaos_tickets::numberOf(delivery.bytes);
        const auto jobId = number ? jobIdByNumber.find(*number) : jobIdByNumber.end();
        if (jobId == jobIdByNumber.end()) {
            problems << QStringLiteral("printer %1 received %2 bytes that no job of this run carried")
                            .arg(delivery.printer)
                            .arg(delivery.bytes.size());
            continue;
        }
        const ChaosTicket &ticket = ticketsByJobId.at(jobId->second);
        if (delivery.printer != ticket.printer || delivery.localAddress != printerAddresses.at(ticket.printer)) {
            problems << QStringLiteral("%1 reached printer %2 at %3")
                            .arg(jobName(ticket))
                            .arg(delivery.printer)
                            .arg(delivery.localAddress.toString());
        }
        Arrivals &counts = arrivals[ticket.jobId];
        if (delivery.bytes == ticket.bytes) {
            ++counts.inFull;
        } else if (ticket.bytes.startsWith(delivery.bytes)) {
            ++(delivery.resetByPrinter ? counts.cutByPrinter : counts.cutOtherwise);
        } else {
            problems << QStringLiteral("%1 reached its printer with bytes that differ from the job's (%2 of %3 bytes)")
                            .arg(jobName(ticket))
                            .arg(delivery.bytes.size())
                            .arg(ticket.bytes.size());
        }
    }

    for (const QueuedJob &job : serverJobs) {
        const auto found = ticketsByJobId.find(job.id);
        if (found == ticketsByJobId.end()) {
            problems << QStringLiteral("the server holds job %1, which this run did not queue").arg(job.id);
            continue;
        }
        const ChaosTicket &ticket = found->second;
        const Arrivals counts = arrivals.count(job.id) ? arrivals.at(job.id) : Arrivals{};

        // Between two claims the holder acknowledges once; after the last one nobody may.
        int claims = 0;
        int jobHandBacks = 0;
        bool acknowledgedSinceClaim = false;
        bool leaseRanOut = false;
        bool twice = false;
        for (const JobEvent &event : job.history) {
            if (event.event == QLatin1String("claimed")) {
                ++claims;
                acknowledgedSinceClaim = false;
                leaseRanOut = false;
            } else if (event.event == QLatin1String("lease_expired")) {
                leaseRanOut = true;
            } else if (isAcknowledgement(event.event)) {
                if (acknowledgedSinceClaim)
                    twice = true;
                acknowledgedSinceClaim = true;
                if (leaseRanOut)
                    ++lateAcknowledgements;
                if (event.event == QLatin1String("handed_back"))
                    ++jobHandBacks;
            }
        }
        if (twice)
            problems << QStringLiteral("%1 was acknowledged twice for one claim").arg(jobName(ticket));
        if (jobHandBacks > 0)
            ++handedBackJobs;
        handBacks += jobHandBacks;
        // Every delivery needs a claim of its own: the server offers a job again only after a hand-back,
        // and a hand-back means the connection never opened.
        const int deliveriesOfJob = counts.inFull + counts.cutByPrinter + counts.cutOtherwise;
        if (deliveriesOfJob > claims) {
            problems << QStringLiteral("%1 reached its printer %2 times on %3 claims")
                            .arg(jobName(ticket))
                            .arg(deliveriesOfJob)
                            .arg(claims);
        }
        if (counts.inFull > 1) {
            duplicates << QStringLiteral("%1: arrived in full %2 times, %3 claims, %4 hand-backs, ended %5")
                              .arg(jobName(ticket))
                              .arg(counts.inFull)
                              .arg(claims)
                              .arg(jobHandBacks)
                              .arg(jobStateText(job.state));
        }

        // The bridge writes its line only after the server accepted the acknowledgement, so the record must
        // agree; the other way round it may lack a line whose answer never reached the bridge.
        if (bridgeLog.printed.count(job.id) && job.state != JobState::printed) {
            problems << QStringLiteral("the bridge logged %1 as printed, the server has it %2")
                            .arg(jobName(ticket), jobStateText(job.state));
        }
        if (bridgeLog.failed.count(job.id) && (job.state != JobState::failed || job.unconfirmed)) {
            problems << QStringLiteral("the bridge logged %1 as failed, the server has it %2%3")
                            .arg(jobName(ticket), jobStateText(job.state),
                                 job.unconfirmed ? QStringLiteral(" (unconfirmed)") : QString());
        }
        if (bridgeLog.handedBack.count(job.id) && bridgeLog.handedBack.at(job.id) > jobHandBacks) {
            problems << QStringLiteral("the bridge logged %1 handed back %2 times, the server recorded %3")
                            .arg(jobName(ticket))
                            .arg(bridgeLog.handedBack.at(job.id))
                            .arg(jobHandBacks);
        }

        if (job.state != JobState::printed) {
            const ChaosCause cause = causeOf(job, ticket.printer, counts.inFull > 0, evidence, checkedAt);
            ++notPrintedBy[cause];
            if (cause == ChaosCause::abandoned)
                abandonedJobs << QStringLiteral("%1, ended %2%3")
                                     .arg(jobName(ticket), jobStateText(job.state),
                                          job.unconfirmed ? QStringLiteral(" (unconfirmed)") : QString());
        }

        switch (job.state) {
        case JobState::printed:
            ++printed;
            if (!bridgeLog.printed.count(job.id))
                ++printedUnseenByBridge;
            if (counts.inFull > 0) {
                ++printedInFull;
            } else if (counts.cutByPrinter > 0) {
                // Raw-port printing has no answer: once the last byte is with the operating system the
                // bridge cannot tell that the printer threw part of it away.
                ++printedCutByPrinter;
            } else if (counts.cutOtherwise > 0) {
                problems << QStringLiteral("%1 was acknowledged as printed, but only part of it reached the printer")
                                .arg(jobName(ticket));
            } else {
                problems << QStringLiteral("%1 was acknowledged as printed, but its bytes never reached the printer")
                                .arg(jobName(ticket));
            }
            break;
        case JobState::failed:
            if (job.unconfirmed) {
                ++unconfirmed;
                if (counts.inFull > 0)
                    ++unconfirmedDelivered;
                // A line about it since its last claim: that pull's answer reached the bridge (a line about an
                // earlier claim does not say so).
                const auto mention = bridgeLog.mentioned.find(job.id);
                const bool mentionedSinceClaim =
                    mention != bridgeLog.mentioned.end() && mention->second >= lastClaimOf(job).first;
                if (counts.inFull + counts.cutByPrinter + counts.cutOtherwise > 0 || mentionedSinceClaim)
                    ++unconfirmedReachedBridge;
                else
                    ++unconfirmedNeverReached;
            } else {
                ++failed;
                ++failedByReason[job.error.isEmpty() ? QStringLiteral("(no reason given)") : job.error.left(120)];
                if (counts.inFull > 0 && job.error == OutcomeOutbox::crashError())
                    ++stoppedMidSendDelivered;
                else if (counts.inFull > 0)
                    ++failedButDelivered;
            }
            break;
        case JobState::queued:
            ++queued;
            break;
        case JobState::claimed:
            ++claimed;
            problems << QStringLiteral("%1 is still claimed after the bridge settled").arg(jobName(ticket));
            break;
        }
    }
    if (int(serverJobs.size()) != int(ticketsByJobId.size())) {
        problems << QStringLiteral("the server holds %1 jobs, the run queued %2")
                        .arg(serverJobs.size())
                        .arg(ticketsByJobId.size());
    }
}
