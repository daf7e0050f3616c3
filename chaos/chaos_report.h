#pragma once

#include "chaos_plan.h"

#include "devserver/job_queue.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <set>
#include <vector>

// A job of the run as it was queued.
struct ChaosTicket {
    int number = 0;
    int jobId = 0; // the server's id
    int printer = 0;
    QByteArray bytes;
    bool large = false;
};

// One connection a printer received that carried bytes.
struct ChaosDelivery {
    int printer = 0; // the emulator that received it
    QHostAddress localAddress;
    QByteArray bytes;
    bool finished = false;
    bool resetByPrinter = false;
};

// What the bridge's activity log said about each job (server ids): a line is only written once the
// server has accepted the acknowledgement.
struct ChaosBridgeLog {
    std::set<int> printed;
    std::set<int> failed;
    std::map<int, int> handedBack;
    // Every job a line names, with when the last such line came: its pull's answer had reached the bridge.
    std::map<int, QDateTime> mentioned;

    // Takes one activity-log line ("HH:mm:ss  Printed job 7", "…  Job 7 failed: …", "…  Job 7: printer
    // unreachable — handing it back."), as it arrives at `at`.
    void read(const QString &line, const QDateTime &at = QDateTime::currentDateTime());
};

// A fault as it was really on: from when it was put on until it was lifted.
struct ChaosWindow {
    ChaosFault fault = ChaosFault::serverError;
    int printer = 0; // printer faults
    QString path;    // server faults
    QDateTime from;
    QDateTime to;
};

// Why a job did not print.
enum class ChaosCause {
    printerUnavailable, // its printer was under a fault while the job was the bridge's to print
    serverUnreachable,  // the server's acknowledgements were under a fault when the job's outcome was due
    stoppedMidSend,     // the bridge was killed while sending it: failed as "may have printed"
    abandoned,          // neither: the bridge let go of it while both printer and server answered
};

// What tells why a job did not print: the faults as they were on, and when each job's acknowledgements
// reached the server. Claims made together (one pull) are found from the jobs' histories.
struct ChaosEvidence {
    std::vector<ChaosWindow> windows;
    std::map<int, std::vector<QDateTime>> acknowledgements; // by job id
    std::map<QDateTime, std::vector<int>> claimBatches;     // filled by `check`
    // How long after an acknowledgement outage the bridge has to answer for a job it claimed.
    Duration outcomeGrace = std::chrono::seconds(5);
    // Claims of a job whose earlier claim ran out unanswered (claim time, job id), filled by `check`: the
    // bridge may still owe that claim's outcome, so an acknowledgement after the new claim does not show
    // that the new pull's answer reached it.
    std::set<std::pair<QDateTime, int>> claimsWhileOwing{};
    // When the bridge process was killed: the answer of a pull it made just before may never have been read.
    std::vector<QDateTime> kills{};
};

// What a chaos run found: the figures it prints and the broken promises it fails on.
struct ChaosReport {
    // The run.
    quint32 seed = 0;
    int jobs = 0;
    int largeJobs = 0;
    Duration faultPeriod{0};
    std::map<ChaosFault, int> faults;
    int driverDrains = 0;                        // drains the run started itself
    int pushNotices = 0;                         // "Push: print job queued" lines of the activity log
    int pushConnects = 0;                        // the push service's established connections
    bool pushUpAtEnd = false;                    // the bridge had its live connection when it was stopped
    std::optional<Duration> pushBackAfterFaults; // when it had it again after the faults cleared
    bool settled = false;                        // nothing queued or claimed any more before the settle limit
    Duration settleTime{0};
    Duration totalTime{0};

    // The server restored from a backup after the faults: new jobs queued under ids printed before, and how
    // many of them printed (whether their bytes arrived is checked like any job's).
    int reusedIdJobs = 0;
    int reusedIdPrinted = 0;
    // Outcomes the bridge had not yet been heard on when the server was restored (it waited for them).
    int owedAtRestore = 0;

    // Outcomes, one per job, from the server's record.
    int printed = 0;
    int failed = 0;      // failed with a reason, not counting unconfirmed ones
    int unconfirmed = 0; // the claim ran out without an acknowledgement
    int queued = 0;
    int claimed = 0;
    std::map<QString, int> failedByReason;
    // Jobs with at least one hand-back, and hand-backs in all.
    int handedBackJobs = 0;
    int handBacks = 0;
    // The bridge process killed between printing and acknowledging.
    int kills = 0;
    // Unconfirmed jobs that reached the bridge (a line of its log names them, or bytes of them arrived), and
    // those whose pull answer never reached it.
    int unconfirmedReachedBridge = 0;
    int unconfirmedNeverReached = 0;
    // Acknowledgements that came after the lease had run out (they still settle the job).
    int lateAcknowledgements = 0;
    // Printed on the server's record, but the bridge never saw the acknowledgement answered (it timed out
    // or the connection broke after the server had taken it).
    int printedUnseenByBridge = 0;

    // What reached the printers.
    int printedInFull = 0;
    int printedCutByPrinter = 0; // printed, but the printer reset the connection after the bridge had sent it all
    int failedButDelivered = 0;  // failed, although every byte arrived (a lost acknowledgement)
    // Failed as "stopped while sending" (the bridge was killed mid-ticket), and every byte arrived: the
    // killed bridge cannot know, and the honest outcome is "may have printed", never a second copy.
    int stoppedMidSendDelivered = 0;
    int unconfirmedDelivered = 0; // unconfirmed, and every byte arrived
    int resetDeliveries = 0;      // connections the printers cut off mid-job
    QStringList duplicates;       // jobs whose bytes arrived in full more than once
    // Every job that did not end printed, by cause, and the abandoned ones by name.
    std::map<ChaosCause, int> notPrintedBy;
    QStringList abandonedJobs;
    // Errors that ended a drain or other background work instead of a status, by text (debug output
    // lines "<what> failed: <error>").
    std::map<QString, int> unexpectedErrors;

    // Broken promises: a job still claimed, acknowledged twice, printed but missing at its printer, delivered
    // more often than claimed, sent to the wrong printer, bytes no job of the run carried, or an activity
    // log that tells another story than the server's record.
    QStringList problems;

    bool passed() const { return problems.isEmpty(); }
    // The figures, one per line.
    QString text() const;

    // Fills the outcome figures and problems from the server's jobs and what the printers received.
    // `evidence` tells why a job did not print.
    void check(const std::vector<QueuedJob> &serverJobs, const std::map<int, ChaosTicket> &ticketsByJobId,
               const std::vector<ChaosDelivery> &deliveries, const std::map<int, QHostAddress> &printerAddresses,
               const ChaosBridgeLog &bridgeLog, const ChaosEvidence &evidence = {});

    // Why one job did not print; `delivered`: its bytes arrived in full at least once.
    static ChaosCause causeOf(const QueuedJob &job, int printer, bool delivered, const ChaosEvidence &evidence,
                              const QDateTime &end);
};
