/*
 * Turns the figures of a finished chaos run into plain text, from the run's settings through
 * outcomes and causes to the final verdict. It only reads the report, so `check` and the run
 * itself must have filled the fields first; a report still at its defaults prints zeros and
 * passes. Sections for a server restore and for kills appear only when those happened, while the
 * outcome and cause rows print even at zero.
 */
#include "chaos_report.h"

#include <QTextStream>

namespace {

// Durations count milliseconds, and converting to double before dividing keeps the fraction: 1500
// gives 1.5, not 1. The stream's default six significant digits then apply, so 1234567 ms prints
// as 1234.57.
double seconds(Duration duration)
{
    return double(duration.count()) / 1000.0;
}

} // namespace

QString ChaosReport::text() const
{
    QString out;
    // The stream appends straight to `out`, so no flush is needed before returning it.
    QTextStream stream(&out);
    stream << "Chaos run: seed " << seed << ", " << jobs << " jobs (" << largeJobs << " large) over 2 printers, "
           << seconds(faultPeriod) << " s of faults\n";
    stream << "Faults put on:\n";
    // A field width stays set for every later write, so it goes back to 0 after each count;
    // otherwise the following text and newline would be padded too. Width 5 is a minimum: 7
    // becomes four spaces and the digit, while 123456 prints whole.
    for (const auto &[fault, count] : faults)
        stream << "  " << qSetFieldWidth(5) << count << qSetFieldWidth(0) << "  " << chaosFaultName(fault) << "\n";
    stream << "Drains started by the run: " << driverDrains << "; push notices: " << pushNotices
           << "; push connections established: " << pushConnects << "\n";
    stream << "Push after the faults: ";
    // Tests whether a time exists, not whether it is above zero: a connection already up when the
    // faults cleared is stored as 0 ms and prints "up 0 s".
    if (pushBackAfterFaults)
        stream << "up " << seconds(*pushBackAfterFaults) << " s after they cleared";
    else
        stream << "not up again before the bridge stopped";
    // The parentheses are needed because `<<` binds tighter than `?:`.
    stream << (pushUpAtEnd ? "; up when the bridge was stopped\n" : "; down when the bridge was stopped\n");
    // If the run did not settle, this is how long it waited before giving up. Settling after a
    // server restore is added on, so 4 s and then 3 s print as 7 s.
    stream << (settled ? "Settled" : "Did NOT settle") << " " << seconds(settleTime)
           << " s after the faults cleared; whole run " << seconds(totalTime) << " s\n";
    // The restore is only attempted once the bridge has settled, so an unsettled run leaves this
    // at 0 and omits the section.
    if (reusedIdJobs > 0) {
        stream << "Server restored from a backup after the faults (job ids from 1 again): " << reusedIdJobs
               << " new jobs under ids printed before, " << reusedIdPrinted << " printed; outcomes not yet heard "
               << "at the restore: " << owedAtRestore << "\n";
    }
    stream << "Outcomes:\n";
    stream << "  printed       " << qSetFieldWidth(5) << printed << qSetFieldWidth(0)
           << "  (in full at the printer: " << printedInFull
           << ", cut off by a printer reset after the bridge had sent everything: " << printedCutByPrinter << ")\n";
    stream << "  failed        " << qSetFieldWidth(5) << failed << qSetFieldWidth(0)
           << "  (of these, every byte had arrived: " << failedButDelivered
           << "; and, stopped mid-send by a kill, every byte had arrived: " << stoppedMidSendDelivered << ")\n";
    // The map is ordered by reason text, which keeps the row order the same between runs.
    for (const auto &[reason, count] : failedByReason)
        stream << "      " << qSetFieldWidth(5) << count << qSetFieldWidth(0) << "  " << reason << "\n";
    stream << "  unconfirmed   " << qSetFieldWidth(5) << unconfirmed << qSetFieldWidth(0)
           << "  (of these, every byte had arrived: " << unconfirmedDelivered << ")\n";
    stream << "  queued        " << qSetFieldWidth(5) << queued << qSetFieldWidth(0) << "\n";
    stream << "  claimed       " << qSetFieldWidth(5) << claimed << qSetFieldWidth(0) << "\n";
    stream << "  handed back   " << qSetFieldWidth(5) << handedBackJobs << qSetFieldWidth(0) << "  jobs, " << handBacks
           << " hand-backs in all\n";
    stream << "  late acknowledgements (after the lease ran out): " << lateAcknowledgements << "\n";
    stream << "  printed, but the bridge never saw the acknowledgement answered: " << printedUnseenByBridge << "\n";
    stream << "  connections a printer reset mid-job: " << resetDeliveries << "\n";
    stream << "  duplicates    " << qSetFieldWidth(5) << duplicates.size() << qSetFieldWidth(0) << "\n";
    for (const QString &duplicate : duplicates)
        stream << "      " << duplicate << "\n";
    // Looks up with `find` because `operator[]` would insert a missing cause and cannot be used in
    // a const method. A cause no job had reads as 0.
    const auto causeCount = [this](ChaosCause cause) {
        const auto found = notPrintedBy.find(cause);
        return found == notPrintedBy.end() ? 0 : found->second;
    };
    stream << "Not printed, by cause:\n";
    stream << "  printer really unavailable            " << qSetFieldWidth(5)
           << causeCount(ChaosCause::printerUnavailable) << qSetFieldWidth(0) << "\n";
    stream << "  server unreachable when outcome due   " << qSetFieldWidth(5)
           << causeCount(ChaosCause::serverUnreachable) << qSetFieldWidth(0) << "\n";
    stream << "  the bridge killed while sending it    " << qSetFieldWidth(5) << causeCount(ChaosCause::stoppedMidSend)
           << qSetFieldWidth(0) << "\n";
    stream << "  abandoned while both answered         " << qSetFieldWidth(5) << causeCount(ChaosCause::abandoned)
           << qSetFieldWidth(0) << "\n";
    for (const QString &job : abandonedJobs)
        stream << "      " << job << "\n";
    // The goals are only displayed here, not compared with the figures; the verdict at the end
    // depends on `problems` alone.
    stream << "Goals: abandoned " << causeCount(ChaosCause::abandoned) << " (goal 0); printed twice "
           << duplicates.size() << " (goal 0); printed but recorded failed " << failedButDelivered
           << " (goal 0); printed tickets that arrived whole " << printedInFull << " of " << printed
           << " (goal all); unconfirmed that reached the bridge " << unconfirmedReachedBridge
           << " (goal 0; whose pull answer never reached it, apart: " << unconfirmedNeverReached << ")\n";
    if (kills > 0)
        stream << "Bridge process killed between printing and acknowledging: " << kills << " times\n";
    // Counts distinct error texts, not occurrences: one error seen four times and another seen
    // once give "2 kinds", with 4 and 1 in the rows below.
    stream << "Errors that ended background work instead of a status: " << unexpectedErrors.size() << " kinds\n";
    for (const auto &[error, count] : unexpectedErrors)
        stream << "      " << qSetFieldWidth(5) << count << qSetFieldWidth(0) << "  " << error << "\n";
    // The same condition as `passed()`, so the printed verdict and that method must change
    // together.
    if (problems.isEmpty()) {
        stream << "Checks: passed\n";
    } else {
        stream << "Checks: FAILED (" << problems.size() << ")\n";
        for (const QString &problem : problems)
            stream << "  " << problem << "\n";
    }
    return out;
}
