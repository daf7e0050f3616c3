#pragma once

// bridge/runtime/: the runtime and its concerns, a file each (lifecycle, pipeline, lanes, outbox, cadence,
// reachability, printer status, health), with the activity log, shutdown and unpairing, the update gate and
// the status report. The one folder of the engine that may use all the others.

#include "bridge/core/change_notifier.h"
#include "bridge/core/jitter.h"
#include "bridge/core/scheduler.h"
#include "bridge/core/shared_pending.h"
#include "bridge/models/bridge_printer.h"
#include "bridge/models/bridge_session.h"
#include "bridge/models/service_health.h"
#include "bridge/printing/print_lanes.h"
#include "bridge/runtime/activity_log.h"
#include "bridge/server/bridge_api.h"
#include "bridge/runtime/bridge_status.h"
#include "bridge/network/network_watcher.h"
#include "bridge/outbox/outcome_outbox.h"
#include "bridge/printing/printer_probe.h"
#include "bridge/printing/printer_status_cache.h"
#include "bridge/printing/printer_status_reader.h"
#include "bridge/printing/printer_transport.h"
#include "bridge/server/push_client.h"
#include "plugins/sleep_inhibitor/sleep_inhibitor.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class BridgeApiException;

// What the runtime works with. Production takes `defaultRuntimeCollaborators()`; tests pass their own.
struct RuntimeCollaborators {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<PrinterProbe> probe; // 900 ms connect time-out, port 9100
    std::shared_ptr<NetworkWatcher> monitor;
    PrinterFactory printerFactory; // port 9100
    ApiFactory apiFactory;
    PushFactory pushFactory;                           // empty: no live connection, poll only
    std::shared_ptr<OutcomeOutbox> outbox;             // empty: outcomes are kept in memory only
    std::shared_ptr<PrinterStatusReader> statusReader; // empty: printers are not asked for their status
    std::shared_ptr<SleepInhibitor> sleepInhibitor;    // empty: the computer may sleep while printing
    std::shared_ptr<RandomSource> random;              // empty: the system's; draws every jittered delay
};

RuntimeCollaborators defaultRuntimeCollaborators();

// The engine of the bridge: the connection to the business server, the printers and what can reach
// them, the timers, the status and the activity log. Listeners are told after its state changes and
// read the state themselves. One long-lived object; start and stop alternate any number of times.
class BridgeRuntime : public ChangeNotifier {
    Q_OBJECT
public:
    explicit BridgeRuntime(RuntimeCollaborators collaborators, QObject *parent = nullptr);
    ~BridgeRuntime() override;

    // The process-wide runtime, made on first use with the default collaborators and never replaced.
    static BridgeRuntime &instance();

    // Lifecycle.
    QCoro::Task<> start();
    QCoro::Task<> stop();
    void dispose();
    // Ends when the sequence started by `dispose` has released everything; the runtime must outlive it.
    std::optional<SharedPending<>> disposal() const { return disposing_.current(); }
    // Ends once no coroutine of this runtime is running: from then on nothing it started touches it.
    QCoro::Task<> quiesced();
    // Stops and disposes a runtime that is not the process singleton, and lets go of it only once none of
    // its work can touch it again (a settle still waiting, a probe, a rebuild, a drain that outlived the
    // stop's wait).
    static void retire(std::shared_ptr<BridgeRuntime> runtime);
    QCoro::Task<> onWake();
    // Forgets the credential first, tells the server, then stops. A ticket still printing after the stop's
    // wait keeps the credential in use until it is out (see `_retirePairing`); unpair does not wait longer.
    QCoro::Task<> unpair();
    // The process is about to end: pairings that ended while one of their tickets still printed stop waiting
    // for it, send what they owe and are revoked now (about a second at most).
    QCoro::Task<> endPairingsNow();

    // The health rows, computed afresh from the current state.
    QList<ServiceHealth> health() const;
    // How many job outcomes wait to reach the server.
    int outcomesWaiting() const { return outbox->waitingNow(); }

    // Job pipeline.
    QCoro::Task<> refresh();
    SharedPending<> drainQueue();

    // Printer status: what each printer said when last asked before a job (or by `askPrinterStatuses`).
    std::optional<PrinterStatus> lastPrinterStatus(qint64 printerId) const;
    // Asks every reachable printer with an address now, whatever was asked recently.
    QCoro::Task<> askPrinterStatuses();

    // Reachability.
    void invalidateReachability();
    std::optional<Duration> reachabilityAge() const;

    // Activity log, newest first, at most 200 lines: a copy.
    QStringList log() const { return logLines.lines(); }
    // The log itself, to hear each line as it is written (the log changes without a notification).
    const ActivityLog &activityLog() const { return logLines; }
    QString statusLabel() const { return ::statusLabel(status); }

    // The state other units read; the runtime alone changes it.
    const std::optional<BridgeSession> &currentSession() const { return session; }
    const QList<BridgePrinter> &knownPrinters() const { return printers; }
    // The printers that answered the last probe.
    const QList<qint64> &reachablePrinterIds() const { return reachableIds; }
    BridgeStatus currentStatus() const { return status; }
    const std::optional<QString> &lastErrorMessage() const { return lastError; }
    bool isPushConnected() const { return pushConnected; }
    bool isRunning() const { return running; }
    // Whether jobs are being pulled and printed, and whether the printers are being probed, at this moment.
    bool isDraining() const { return drainInFlight.isRunning(); }
    bool isProbing() const { return probeInFlight.isRunning(); }

    // Told of every status change, before the listeners; one callback, which the next call replaces.
    void setOnStatusChanged(std::function<void(BridgeStatus)> callback) { onStatusChanged = std::move(callback); }

    // One look without a run, for the `check` command: a client for `serverUrl` with `token`, the network
    // watched, and one refresh; the state above then says what it found. `endCheck` lets both go again.
    QCoro::Task<> checkOnce(const QString &serverUrl, const QString &token);
    QCoro::Task<> endCheck();

    // The server address of the current run (or of the last one); empty before any.
    const QString &currentServerUrl() const { return serverUrl_; }

private:
    // Collaborators.
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<PrinterProbe> probe;
    std::shared_ptr<NetworkWatcher> monitor;
    PrinterFactory printerFactory;
    ApiFactory apiFactory;
    PushFactory pushFactory;
    // The outcomes owed to the server; opened (and locked) by the first start.
    std::shared_ptr<OutcomeOutbox> outbox;
    // Asks a printer for its status before a job; empty: printers are not asked.
    std::shared_ptr<PrinterStatusReader> statusReader;
    // Keeps the computer awake while a drain prints; empty: nothing does.
    std::shared_ptr<SleepInhibitor> sleepInhibitor;
    // Where the retry, the poll timer's and the watchdog's phase, the pull's retry and each outcome's
    // back-off get their randomness.
    std::shared_ptr<RandomSource> random;

    // State of the current run.
    std::shared_ptr<BridgeApi> api;
    std::shared_ptr<PushClient> push;
    TimerHandle pollTimer;
    TimerHandle retryTimer;
    TimerHandle watchdogTimer;
    std::unique_ptr<QObject> networkSubscription; // the context of the connections to `monitor`
    QStringList linksDown_; // of the network last seen, so a change names only the links it took down

    std::optional<BridgeSession> session;
    QList<BridgePrinter> printers;
    QList<qint64> reachableIds;
    ActivityLog logLines;
    bool running = false;
    bool pushConnected = false;
    bool rebuilding = false;
    std::optional<Instant> reachabilityCheckedAt;
    std::optional<QString> reachabilityNetworkKey;
    int probeGeneration = 0;
    std::optional<Instant> lastWatchdogTick;
    PendingOperation<> probeInFlight;
    PendingOperation<> drainInFlight;
    int stopGeneration = 0;
    int retryIndex = 0;
    std::optional<QString> lastError;
    std::optional<Instant> lastSuccessAt;
    BridgeStatus status = BridgeStatus::notPaired;
    std::function<void(BridgeStatus)> onStatusChanged;

private:
    friend struct BridgeRuntimeTestAccess;

    void _setStatus(BridgeStatus next);
    void _setStatusWhileRunning(BridgeStatus next);
    void _addLog(const QString &message, LogSeverity severity = LogSeverity::info);
    void _cancelTimers();
    QString _checkedSuffix() const;

    // Job pipeline.
    QCoro::Task<> _drainQueue();
    // A job's outcome as it is reported, and the activity-log line written once the server took it. It has
    // a constructor on purpose: g++ 12 destroys brace-initialised aggregate temporaries in co_await twice.
    struct JobReport {
        JobReport(qint64 jobId_, bool success_, std::optional<QString> error_, bool unreachable_, QString logLine_)
            : jobId(jobId_), success(success_), error(std::move(error_)), unreachable(unreachable_),
              logLine(std::move(logLine_))
        {}
        qint64 jobId = 0;
        bool success = false;
        std::optional<QString> error;
        bool unreachable = false;
        QString logLine;
        bool alreadyRecorded = false; // the outbox holds this job's outcome already
        QByteArray digest;            // of the bytes that went (or were going) to the printer
        std::optional<qint64> printer;
    };
    // A "printing" mark took longer than its bound to reach the disk: the health row says so.
    bool slowPrintingFlush_ = false;
    // Prints one job; its marks in the outbox belong to `drain`.
    QCoro::Task<std::optional<JobReport>> _print(PulledJob job, OutcomeOutbox::DrainId drain);
    std::optional<QHostAddress> _routeFor(std::optional<qint64> printerId, const QString &address) const;
    void _markUnreachable(std::optional<qint64> printerId);
    void _markSuccess();
    void _fail(const BridgeApiException &error);

    // Printer status before a job (bridge_runtime_printer_status.cpp): the failure text when the printer
    // says it cannot print, none when it can or does not say; and whether a status connection was tried.
    struct PrinterCheck {
        PrinterCheck(std::optional<QString> fault_, bool asked_) : fault(std::move(fault_)), asked(asked_) {}
        std::optional<QString> fault;
        bool asked = false;
    };
    QCoro::Task<PrinterCheck> _printerFault(std::optional<qint64> printerId, QString address,
                                            std::optional<QHostAddress> source);
    // When this bridge's last connection to each printer address ended, a job's or a status question's.
    QHash<QString, Instant> lastConnectionEnded_;
    QString _printerName(std::optional<qint64> printerId, const QString &address) const;
    PrinterStatusCache printerStatuses_;

    // Awake while printing (bridge_runtime_awake.cpp): held from a drain's first job until the drain ends,
    // and never longer than `awakeLimit`.
    void _stayAwake();
    void _allowSleep();
    TimerHandle awakeLimit_;
    bool awake_ = false;
    bool awakeSpent_ = false; // this drain held it for the whole limit already

    // Poll cadence, retry and watchdog.
    QCoro::Task<> _connectPush();
    void _onPushConnectionChange(bool connected);
    void _onPushEvent(RealtimePurpose purpose, const QString &data);
    void _applyPollCadence();
    void _startPolling(Duration interval);
    void _armPollTick(Duration interval, Duration delay);
    void _startWatchdog();
    void _scheduleRetry();
    QCoro::Task<> _checkWatchdog();
    QCoro::Task<> _rebuild();
    QCoro::Task<> _retryRefresh();

    // Reachability.
    bool _reachabilityIsFresh() const;
    QCoro::Task<> _ensureFreshReachability();
    SharedPending<> _reprobe(std::optional<Duration> timeout = std::nullopt);
    QCoro::Task<> _runProbe(std::optional<Duration> timeout);
    QCoro::Task<> _watchNetwork();
    void _onNetworkChanged(const NetworkSnapshot &snapshot);
    void _logNetworkChange(const NetworkSnapshot &snapshot, const QStringList &lostLinks);
    QCoro::Task<> _settle(NetworkSnapshot snapshot);

    // Starts work nobody awaits; a failure other than the server's is written to the log and the debug output.
    void _startUnawaited(QCoro::Task<> task, const QString &what);
    QCoro::Task<> _reportFailures(QCoro::Task<> task, QString what);
    // Runs `task` holding a WorkGuard, for work started through a shared pending operation.
    QCoro::Task<> _guarded(QCoro::Task<> task);

    // Every coroutine of the runtime holds one of these for as long as it runs, so `quiesced` knows when
    // the runtime may be freed.
    class WorkGuard {
    public:
        explicit WorkGuard(BridgeRuntime *runtime);
        ~WorkGuard();
        WorkGuard(const WorkGuard &) = delete;
        WorkGuard &operator=(const WorkGuard &) = delete;

    private:
        BridgeRuntime *runtime_;
    };
    int workInFlight_ = 0;
    std::shared_ptr<CompletionState<void>> quiet_;
    TimerHandle quietCheck_;

    // Numbers the runs: every start that begins a run and every stop takes a new one. Work that began
    // under an older number belongs to a run that has ended and stops at its next await without effect.
    int runGeneration_ = 0;
    bool _isCurrentRun(int generation) const { return running && generation == runGeneration_; }
    // The server address of the current run: the device credential goes over plain http only when this
    // address is itself http.
    QString serverUrl_;
    // The credential of the current run, to tell a new pairing from the one this run works with.
    QString runToken_;
    TimerHandle credentialRetry_;
    bool credentialUnreadable_ = false;
    size_t credentialRetryIndex_ = 0;
    // Reads the address and credential; a credential store that cannot be read is reported, not taken
    // for "not paired". Empty when it could not read.
    QCoro::Task<std::optional<std::pair<QString, QString>>> _readCredentials();

    // Overlap guards: a start that begins while another start or any stop is still running.
    PendingOperation<> disposing_;
    bool starting_ = false;
    int stopsRunning_ = 0;
    std::shared_ptr<CompletionState<void>> stopsSettled_;

    // The running drain's rounds, claimed jobs and reports (bridge_runtime_pipeline.cpp).
    // One drain, over all its rounds.
    struct DrainState {
        int stopGeneration = 0;            // the stops counted when the drain began
        OutcomeOutbox::DrainId claims = 0; // the outbox's claims and marks of this drain
        int round = 0;
        bool pulled = false;  // this round's pull request has gone out
        bool again = false;   // a request came after it: one more round follows
        bool givenUp = false; // a stop stopped waiting for it: it ends without waiting for its lanes
        // Lanes the last pull left out for want of room: one of them getting room starts another pull.
        QSet<QString> leftOut;
        // Woken when a lane has finished or a request for another round came.
        std::shared_ptr<CompletionState<void>> wake;
    };
    enum class ReportResult { told, unanswered, unauthorised };
    // A failed pull is tried again on its own back-off, the first time within 2 s, not at the next poll.
    // A pull only the poll timer asked for is not: while the server fails, the poll timer's own back-off
    // (one to two intervals) is its retry, so bridges that lost the server together stay spread out.
    TimerHandle pullRetry_;
    size_t pullRetryIndex_ = 0;
    bool retryFailedPull_ = false; // a drain was asked for by more than the poll timer since the last answer
    void _schedulePullRetry();
    std::shared_ptr<DrainState> drain_;
    QCoro::Task<> _drainRounds();
    // Starts a drain, or asks the running one for another round.
    SharedPending<> _joinDrain();
    // A drain for a notice, a poll or a retry (as `drainQueue`, without waiting for it).
    void _requestDrain(bool byPollTimer = false);
    // `sendOwed`: once the drain has ended in time, what is owed goes too (bounded) before the client closes.
    QCoro::Task<> _finishDrainBeforeStop(bool sendOwed = true);
    std::optional<SharedPending<>> drainGivenUpOn_;

    // The printing lanes (bridge_runtime_lanes.cpp): one per printer address, each printing its claimed
    // jobs one at a time in the server's order, side by side with the others.
    struct LaneJob {
        LaneJob(PulledJob job_, std::optional<qint64> id_, Instant queuedAt_, std::shared_ptr<BridgeApi> client_,
                OutcomeOutbox::DrainId drain_)
            : job(std::move(job_)), id(id_), queuedAt(queuedAt_), client(std::move(client_)), drain(drain_)
        {}
        PulledJob job;
        std::optional<qint64> id;
        Instant queuedAt;
        std::shared_ptr<BridgeApi> client; // the client of the pull that claimed it: every report goes with it
        OutcomeOutbox::DrainId drain = 0;  // the drain that claimed it: its marks in the outbox are that drain's
    };
    PrintLanes<LaneJob> lanes_;
    // Lanes whose runner is under way; each lane's wait-bound timer.
    QSet<QString> lanesRunning_;
    std::map<QString, TimerHandle> laneDeadlines_;
    static QString _laneOf(const PulledJob &pulled);
    // The printer ids a pull may ask for: the reachable ones whose lane has room.
    QList<qint64> _pullablePrinterIds() const;
    void _queueInLanes(const QList<PulledJob> &jobs, std::shared_ptr<BridgeApi> client, OutcomeOutbox::DrainId drain);
    QCoro::Task<> _runLane(QString lane);
    // A job's whole way through its lane: the status check, the bytes, the outcome recorded and reported.
    QCoro::Task<ReportResult> _printInLane(LaneJob job);
    void _armLaneDeadline(const QString &lane);
    // Hands back jobs that will not be printed by this device, recorded first and then reported.
    void _handBack(const QList<LaneJob> &jobs, const QString &error, const QString &logFormat);
    bool _lanesIdle() const;
    void _wakeDrain();
    bool _stopBegan(int generation) const;
    // Closes a client a rebuild replaced once the drain that still uses it has ended.
    QCoro::Task<> _closeAfterDrain(std::shared_ptr<BridgeApi> client, SharedPending<> drain);

    // The outcome outbox (bridge_runtime_outbox.cpp). Each job's outcome travels on its own, with its own
    // retries and back-off, a few at once; none waits for another, for a pull or for a lane.
    struct OutcomeDelivery {
        bool inFlight = false;
        size_t unanswered = 0; // tries in a row the server left unanswered
        size_t backoffs = 0;   // of them, those after the quick repeats
        TimerHandle retry;     // waiting out its back-off
        bool parked = false;   // unanswered while the bridge was stopping: waits for the next start
    };
    // By job id: a job's outcomes go one after the other, oldest first.
    std::map<qint64, OutcomeDelivery> deliveries_;
    int outcomesInFlight_ = 0;
    // False once the runtime is gone, for deliveries that answer after it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool pumping_ = false;
    bool pumpAgain_ = false;
    // Since when every acknowledgement tried went unanswered; none while the server answers them.
    std::optional<Instant> acksUnansweredSince_;
    bool claimingPausedLogged_ = false;
    // Starts delivering what is owed, up to the bound in flight, with the current run's client.
    void _pumpOutbox(std::shared_ptr<BridgeApi> through = nullptr);
    QCoro::Task<> _deliverOutcome(OwedOutcome entry, std::shared_ptr<BridgeApi> client);
    // Waits for the flush an owed outcome's first send waits for, if it is still running; whether the
    // outcome is still owed then.
    QCoro::Task<bool> _afterOutcomeFlush(qint64 sequence);
    // Every owed outcome waiting out its back-off goes now (the server answers again).
    void _retryOutcomesNow();
    // True while outcomes cannot be delivered for long: the bridge then claims no more jobs.
    bool _claimingPaused() const;
    // Sends every owed outcome once with `client` (ending a pairing, a stop's hand-backs), bounded by the caller.
    // `ofCurrentRun` false: the client is an ending pairing's, whose refusal says nothing about the current run.
    QCoro::Task<ReportResult> _flushOutbox(std::shared_ptr<BridgeApi> client, bool ofCurrentRun = true);
    void _openOutbox();
    // Before the outbox changes hands to (serverUrl, token): sends what the last run's pairing owes with
    // that run's credential, bounded.
    QCoro::Task<> _handOverOwed(QString serverUrl, QString token);
    // Ends the pairing this run belongs to: no more pulls, the drain finished (bounded), what the outbox
    // holds sent with `client` (bounded), the credential revoked, and what is left dropped. A ticket that
    // outlives the drain's wait defers the last three until it is out (`_retirePairing`).
    QCoro::Task<> _endPairing(std::shared_ptr<BridgeApi> client);
    // True when the stored pairing is no longer the one this run works with.
    QCoro::Task<bool> _pairingChanged();
    // The stored server address and credential; nothing when the credential store cannot be read now.
    static QCoro::Task<std::optional<std::pair<QString, QString>>> _storedPairing();
    // A stop (a reload) after `pair` stored another pairing: what this run's pairing owes goes with `client`,
    // the run's own, bounded; only this run still knows that credential. True when the pairing changed.
    QCoro::Task<bool> _handOverOnStop(std::shared_ptr<BridgeApi> client);
    // The end of the pairing of `client` once none of its tickets is printing any more: what it owes sent
    // with it (bounded), the credential revoked when `revoke`, what is left dropped, the client closed when
    // it waited. While it waits, another pairing may run beside it (bridge_runtime_outbox.cpp).
    struct EndingPairing {
        std::shared_ptr<BridgeApi> client;
        bool hurried = false; // the process is ending: no more waiting for the tickets
        std::shared_ptr<CompletionState<void>> wake;
        std::shared_ptr<CompletionState<void>> done = std::make_shared<CompletionState<void>>();
    };
    std::vector<std::shared_ptr<EndingPairing>> endingPairings_;
    // Tickets going out, by the client of the pull that claimed them.
    QHash<const BridgeApi *, int> ticketsOut_;
    QCoro::Task<> _retirePairing(std::shared_ptr<BridgeApi> client, bool revoke, bool refused = false);
    bool _isEnding(const std::shared_ptr<BridgeApi> &client) const;
    void _wakeEndingPairings();
    QCoro::Task<> _disconnectPush(std::shared_ptr<PushClient> client);
    QCoro::Task<> _reprobeAfresh();
    bool outboxConnected_ = false;
    // The server refused the credential (401/403): nothing is pulled or sent until the device is paired again.
    bool unauthorised_ = false;
};
