// The job pipeline: load session and printers, pull the jobs of serviceable printers, print each one
// and acknowledge its outcome to the server.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/models/json_read.h"
#include "bridge/server/bridge_api_exception.h"

#include <QScopeGuard>

#include <array>

using namespace std::chrono_literals;

QCoro::Task<> BridgeRuntime::refresh()
{
    const WorkGuard hold(this);
    const std::shared_ptr<BridgeApi> client = api;
    if (!client)
        co_return;
    retryTimer.reset();

    std::optional<BridgeApiException> failure;
    try {
        session = co_await client->session();
        // The printed jobs are this business's tickets: another business's are no reason to skip a job.
        outbox->setBusiness(session->profileName);
        printers = co_await client->printers();
        invalidateReachability();
        // A probe already running checks the printers as they were before this refresh.
        co_await _reprobeAfresh();
        lastError.reset();
        retryIndex = 0;
        _markSuccess();
        _applyPollCadence();
    } catch (const BridgeApiException &error) {
        failure = error;
    } catch (const JsonTypeError &) {
        // An answer of the wrong shape is the server failing like any other: offline, retried.
        failure = malformedAnswer(std::current_exception());
    }
    if (failure) {
        _fail(*failure);
        _scheduleRetry();
    }
    notifyListeners();
}

// How a drain treats its claimed jobs.
//
// A drain pulls at most 5 jobs, which the server then holds as claimed by this device, and hands them to
// the printing lanes, one lane per printer address (bridge_runtime_lanes.cpp): each lane prints its jobs
// one after the other, and lanes print side by side. A request for a drain that comes after the pull went
// out starts another pull as soon as this one has returned, while the lanes print; the drain ends when
// every lane is done. A pull that comes back full (as many jobs as it asked for) is followed by another as
// soon as the lanes have room, until one comes back short: a backlog drains at the printers' pace. A pull
// that fails is tried again on its own back-off, the first time within 2 s.
//
// A job is written down in the outcome outbox as "printing" before its first byte goes out, and its
// outcome replaces that record as soon as it is known. Each outcome then travels on its own, a few at once
// (bridge_runtime_outbox.cpp): an outcome the server does not answer (no answer at all, 408, 429 or a
// 5xx) is sent again 0.5, 1 and 2 s later, then on its own jittered back-off up to 2 minutes; reports are
// idempotent, so a repeat of one the server already took is harmless. Neither the lane, the next pull nor
// another job's outcome waits for it. A job the outbox knows as printed (the same id and the same bytes) is
// never printed again: its outcome is sent instead. So every pulled job ends printed, failed with its
// reason or handed back, and that outcome stays owed until the server has answered for it.
//
// When no acknowledgement at all has been answered for 2 minutes and more than 10 outcomes wait, the
// bridge claims no more jobs until the server answers one (the health row says so); every poll or notice
// meanwhile sends the owed outcomes again at once.
//
// Once a stop has begun, nothing more is pulled and no further round follows. The jobs already claimed
// go on printing while the stop waits for every lane; when its 9 s run out, the jobs not yet started in
// any lane are handed back (the unreachable flag) before the client is closed, so the server can offer
// them again.

namespace {
// A stop fits inside the host's 15 s line: the drain gets 9 s, handing back its unstarted jobs 3 s, and
// closing the live connection 1 s. What is not handed back in time waits in the outbox for the next start.
constexpr Duration drainWaitOnStop = 9s;
constexpr Duration handBackOnStopLimit = 3s;
// A printer that serves one client at a time refuses a connection while the previous one is still being
// torn down on its side. A job whose connection fails within this long after the bridge's last connection
// to the printer ended tries once more, after `connectRetryPause`. Nothing of the job went out before
// the connection opened, so the second try can never print it twice.
constexpr Duration recentConnection = 2s;
constexpr Duration connectRetryPause = 500ms;
// The most a job's first byte waits for its "printing" mark to reach the disk; past it the job is handed
// back unprinted, and the health row says why.
constexpr Duration printingFlushLimit = 2s;
// A pull asks for this many jobs; a full page means more are likely queued.
constexpr int pullPageSize = 5;
// A failed pull's back-off: the first retry within 2 s, then up to the runtime's longest retry.
constexpr std::array<Duration, 6> pullRetryCeilings{2s, 5s, 15s, 30s, 60s, 120s};

} // namespace

SharedPending<> BridgeRuntime::drainQueue()
{
    retryFailedPull_ = true;
    return _joinDrain();
}

SharedPending<> BridgeRuntime::_joinDrain()
{
    if (const std::optional<SharedPending<>> current = drainInFlight.current()) {
        // A request made before the running round's pull went out is served by that pull. One made after
        // it may be about a job that pull did not see: one more round follows, however many such requests.
        // Without it a ticket queued just after a pull would wait for the next poll, minutes with push up.
        if (drain_ && drain_->pulled) {
            drain_->again = true;
            _wakeDrain();
        }
        return *current;
    }
    return drainInFlight.join([this] { return _guarded(_drainRounds()); });
}

void BridgeRuntime::_requestDrain(bool byPollTimer)
{
    if (!byPollTimer)
        retryFailedPull_ = true;
    // A notice that joins a running drain holds nothing while it waits: the drain's first request already
    // waits for it (and reports what fails), so thousands of notices during one long drain cost nothing.
    if (drainInFlight.isRunning()) {
        (void)_joinDrain();
        return;
    }
    _startUnawaited(_joinDrain().wait(), QStringLiteral("[bridge] drain"));
}

bool BridgeRuntime::_stopBegan(int generation) const
{
    return stopsRunning_ > 0 || stopGeneration != generation;
}

QCoro::Task<> BridgeRuntime::_drainRounds()
{
    auto state = std::make_shared<DrainState>();
    state->stopGeneration = stopGeneration;
    state->claims = outbox->beginDrain();
    drain_ = state;
    const auto forget = qScopeGuard([this, state] {
        if (drain_ == state)
            drain_.reset();
        _allowSleep();
        awakeSpent_ = false;
        // Between drains: the journal is folded into a snapshot here, never between a pull and a ticket.
        outbox->compactIfDue();
    });
    for (;;) {
        ++state->round;
        state->again = false;
        state->pulled = false;
        co_await _drainQueue();
        // From here on a request is one this round's pull may not have seen.
        state->pulled = true;
        // The lanes print; a request that came after this pull starts the next one at once.
        const auto anotherRound = [&] { return state->again && !_stopBegan(state->stopGeneration); };
        while (!anotherRound() && !_lanesIdle() && !state->givenUp) {
            state->wake = std::make_shared<CompletionState<void>>();
            co_await CompletionAwaiter<void>(state->wake);
        }
        if (!anotherRound())
            break;
    }
    // What the lanes did not start stays with the server's claim.
    outbox->releaseClaimed(state->claims);
    if (status == BridgeStatus::printing)
        _setStatusWhileRunning(BridgeStatus::idle);
}

void BridgeRuntime::_wakeDrain()
{
    if (drain_ && drain_->wake)
        std::exchange(drain_->wake, nullptr)->succeed();
}

QCoro::Task<> BridgeRuntime::_drainQueue()
{
    const std::shared_ptr<DrainState> state = drain_;
    // One client for the pull and every report of this round, even if a rebuild replaces `api`.
    const std::shared_ptr<BridgeApi> client = api;
    if (!client || !state || unauthorised_)
        co_return;
    co_await _ensureFreshReachability();
    // Once a stop has begun nothing more is claimed.
    if (reachableIds.isEmpty() || _stopBegan(state->stopGeneration))
        co_return;
    // A printer whose lane is full is left out; with every lane full, nothing is pulled.
    const QList<qint64> printerIds = _pullablePrinterIds();
    state->leftOut.clear();
    for (const qint64 id : std::as_const(reachableIds)) {
        if (printerIds.contains(id))
            continue;
        for (const BridgePrinter &printer : std::as_const(printers)) {
            if (printer.id == id)
                state->leftOut.insert(printer.ip.value_or(QString()).trimmed());
        }
    }
    if (printerIds.isEmpty())
        co_return;
    // What is owed sets out beside the pull, never ahead of it; a job printed before is known by its bytes.
    if (_claimingPaused()) {
        // No acknowledgement has been answered for long: nothing more is claimed until one is.
        if (!claimingPausedLogged_) {
            claimingPausedLogged_ = true;
            _addLog(QStringLiteral("Outcomes are waiting for the server: no new jobs are taken until it answers "
                                   "for the %1 waiting.")
                        .arg(outbox->waiting()),
                    LogSeverity::warning);
            notifyListeners();
        }
        _retryOutcomesNow();
        co_return;
    }
    _pumpOutbox();

    QList<PulledJob> jobs;
    std::optional<BridgeApiException> failure;
    // The request leaves once the event loop runs again: a request for a drain made in this same turn
    // (three notices read together, say) is still served by this pull.
    QMetaObject::invokeMethod(
        this,
        [state, round = state->round] {
            if (state->round == round)
                state->pulled = true;
        },
        Qt::QueuedConnection);
    try {
        jobs = co_await client->pull(printerIds);
    } catch (const BridgeApiException &error) {
        failure = error;
    } catch (const JsonTypeError &) {
        // An answer of the wrong shape is a failure of the server like any other.
        failure = BridgeApiException(QStringLiteral("The server sent an answer that could not be read."), std::nullopt,
                                     std::current_exception());
    }
    if (failure) {
        _fail(*failure);
        if (retryFailedPull_)
            _schedulePullRetry();
        co_return;
    }
    pullRetry_.reset();
    pullRetryIndex_ = 0;
    retryFailedPull_ = false;
    _markSuccess();
    if (_stopBegan(state->stopGeneration) || unauthorised_) {
        // Answered after the stop began: nothing of it is queued. Handed back, so the server offers the
        // jobs again at once rather than when their claim runs out.
        for (const PulledJob &pulled : std::as_const(jobs)) {
            const std::optional<qint64> id = std::holds_alternative<PrintJob>(pulled)
                                                 ? std::optional<qint64>(std::get<PrintJob>(pulled).id)
                                                 : std::get<UnreadableJob>(pulled).id;
            if (id && !lanes_.holds(*id))
                outbox->record(*id, false, QStringLiteral("This device stopped before printing the job."), true,
                               QStringLiteral("Job %1: handed back, the bridge is stopping.").arg(*id));
        }
        co_return;
    }
    if (jobs.isEmpty()) {
        if (_lanesIdle())
            _setStatusWhileRunning(BridgeStatus::idle);
        co_return;
    }
    // A full page: more are likely queued, so another pull follows as soon as the lanes have room.
    if (jobs.size() >= pullPageSize)
        state->again = true;
    // The lanes first: an idle lane starts its ticket at once, and the "printing" mark's flush, which its
    // first byte waits for, starts before the rest of this work rather than after it.
    _queueInLanes(jobs, client, state->claims);
    _setStatusWhileRunning(BridgeStatus::printing);
    _stayAwake();
}

void BridgeRuntime::_schedulePullRetry()
{
    if (!running || unauthorised_ || pullRetry_)
        return;
    const Duration ceiling = pullRetryCeilings[std::min(pullRetryIndex_, pullRetryCeilings.size() - 1)];
    ++pullRetryIndex_;
    pullRetry_ = scheduler->preciseSingleShot(jitteredDelay(ceiling / 2, ceiling, *random), [this] {
        auto firing = std::move(pullRetry_);
        _requestDrain();
    });
}

QCoro::Task<std::optional<BridgeRuntime::JobReport>> BridgeRuntime::_print(PulledJob pulled,
                                                                           OutcomeOutbox::DrainId drain)
{
    if (const auto *unreadable = std::get_if<UnreadableJob>(&pulled)) {
        const QString reason = QStringLiteral("The job could not be read: ") + unreadable->reason;
        if (!unreadable->id) {
            _addLog(QStringLiteral("A job from the server could not be read: ") + unreadable->reason,
                    LogSeverity::error);
            co_return std::nullopt;
        }
        co_return JobReport(*unreadable->id, false, reason, false,
                            QStringLiteral("Job %1 failed: ").arg(*unreadable->id) + reason);
    }
    const PrintJob job = std::get<PrintJob>(pulled);
    const QString id = QString::number(job.id);
    // Bytes that cannot be read fail the job when it is sent; they have no digest, so only the id guards it.
    QByteArray digest;
    try {
        digest = OutcomeOutbox::jobDigest(job.bytes());
    } catch (const std::exception &) {
        digest.clear();
    }
    if (outbox->recordAgain(job.id, digest)) {
        // Printed before (or possibly printed when the bridge stopped mid-ticket), and handed out again
        // because the server never heard: its outcome goes instead of a second ticket.
        debugPrint(QStringLiteral("[bridge] job %1 was printed before; sending its outcome again").arg(job.id));
        JobReport again(job.id, true, std::nullopt, false, QString());
        again.alreadyRecorded = true;
        co_return again;
    }
    const auto withJob = [&digest, &job](JobReport report) {
        report.digest = digest;
        report.printer = job.printerId;
        return report;
    };
    const QString address = job.printerIp.value_or(QString()).trimmed();
    if (address.isEmpty()) {
        co_return JobReport(job.id, false, QStringLiteral("No reachable address for this printer."), false,
                            QStringLiteral("Job ") + id + QStringLiteral(" has no printer address"));
    }

    const std::optional<QHostAddress> source = _routeFor(job.printerId, address);
    // Asked on a connection of its own, closed before the job's opens: the job's carries only the job.
    const PrinterCheck check = co_await _printerFault(job.printerId, address, source);
    if (check.fault)
        co_return JobReport(job.id, false, *check.fault, false,
                            QStringLiteral("Job ") + id + QStringLiteral(" failed: ") + *check.fault);

    bool unreachable = false;
    bool notSaved = false;
    std::optional<QString> failureText;
    const auto endedRecently = [this, &address] {
        const auto ended = lastConnectionEnded_.constFind(address);
        return ended != lastConnectionEnded_.cend() && scheduler->monotonicNow() - *ended < recentConnection;
    };
    bool mayRetry = check.asked || endedRecently();
    // The mark's flush runs while the connection opens; the first byte waits for it, and a mark that did not
    // reach the disk stops the job before anything is sent. A second connection waits on the same mark.
    const std::shared_ptr<CompletionState<bool>> printingSaved =
        outbox->markPrinting(job.id, drain, digest, job.printerId);
    bool flushTooSlow = false;
    const BeforeFirstByte saved = [this, printingSaved, &flushTooSlow]() -> QCoro::Task<bool> {
        // A disk that does not take the mark within the bound holds no printer: the job goes back instead.
        const auto flushed = [](std::shared_ptr<CompletionState<bool>> state) -> QCoro::Task<bool> {
            CompletionAwaiter<bool> awaiting(state);
            co_return co_await awaiting;
        };
        try {
            co_return co_await scheduler->withTimeout(flushed(printingSaved), printingFlushLimit);
        } catch (const TimeoutError &) {
            flushTooSlow = true;
        }
        co_return false;
    };
    for (;;) {
        unreachable = false;
        try {
            const std::shared_ptr<PrinterTransport> transport = printerFactory(address, source);
            co_await transport->send(job.bytes(), saved);
            lastConnectionEnded_.insert(address, scheduler->monotonicNow());
            slowPrintingFlush_ = false;
            co_return withJob(JobReport(job.id, true, std::nullopt, false, QStringLiteral("Printed job ") + id));
        } catch (const PrinterUnreachable &) {
            unreachable = true;
        } catch (const JobNotStarted &) {
            notSaved = true;
        } catch (...) {
            failureText = describeException(std::current_exception());
        }
        if (!unreachable) {
            // The connection had opened.
            lastConnectionEnded_.insert(address, scheduler->monotonicNow());
            break;
        }
        if (!mayRetry)
            break;
        mayRetry = false;
        debugPrint(QStringLiteral("[bridge] job %1: the printer refused the connection just after the last one; "
                                  "trying once more")
                       .arg(job.id));
        co_await scheduler->sleep(connectRetryPause);
    }

    if (notSaved) {
        // Handed back, so the server offers it again once outcomes can be saved, here or elsewhere.
        if (flushTooSlow)
            slowPrintingFlush_ = true;
        const QString reason =
            flushTooSlow ? QStringLiteral("The disk took longer than 2 seconds to save that the job was printing.")
                         : outbox->notSavedReason().value_or(QStringLiteral("Outcomes are not being saved."));
        notifyListeners();
        co_return JobReport(job.id, false, reason, true,
                            QStringLiteral("Job ") + id + QStringLiteral(": handed back, not printed. ") + reason);
    }
    if (unreachable) {
        _markUnreachable(job.printerId);
        invalidateReachability();
        _startUnawaited(_reprobe().wait(), QStringLiteral("[bridge] re-probe"));
        co_return JobReport(job.id, false, QStringLiteral("Printer unreachable from this device."), true,
                            QStringLiteral("Job ") + id + QStringLiteral(": printer unreachable — handing it back."));
    }
    co_return JobReport(job.id, false, *failureText, false,
                        QStringLiteral("Job ") + id + QStringLiteral(" failed: ") + *failureText);
}

QCoro::Task<> BridgeRuntime::_finishDrainBeforeStop(bool sendOwed)
{
    const std::optional<SharedPending<>> drain = drainInFlight.current();
    if (!drain)
        co_return;
    // Unpairing ends the pairing and then stops: the drain it gave up on is not waited for a second time,
    // so the whole sequence stays inside the host's 15 s.
    if (drainGivenUpOn_ != drain) {
        _addLog(QStringLiteral("Finishing the print queue before stopping…"));
        std::exception_ptr error;
        try {
            co_await scheduler->withTimeout(*drain, drainWaitOnStop);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            // The tickets are out; what they owe goes before the client closes, within the hand-back bound.
            if (const std::shared_ptr<BridgeApi> client = api;
                sendOwed && client && outbox->waiting() > 0 && !unauthorised_) {
                try {
                    co_await scheduler->withTimeout(_flushOutbox(client), handBackOnStopLimit);
                } catch (const TimeoutError &) {
                    debugPrint(QStringLiteral("[bridge] sending the outcomes on stop took too long"));
                }
            }
            co_return;
        }
        drainGivenUpOn_ = drain;
        _addLog(QStringLiteral("Gave up waiting for the print queue: ") + describeException(error),
                LogSeverity::warning);
    }

    // A lane may be stuck on one printer; the jobs no lane has started go back to the server now, while
    // the client is still open, instead of waiting out their claim.
    QList<LaneJob> unstarted = lanes_.takeAllWaiting();
    laneDeadlines_.clear();
    if (unstarted.isEmpty())
        co_return;
    _handBack(unstarted, QStringLiteral("This device stopped before printing the job."),
              QStringLiteral("Job %1: handed back, the bridge is stopping."));
    try {
        co_await scheduler->withTimeout(_flushOutbox(unstarted.first().client), handBackOnStopLimit);
    } catch (const TimeoutError &) {
        debugPrint(QStringLiteral("[bridge] handing jobs back on stop took too long"));
    }
}

QCoro::Task<> BridgeRuntime::_closeAfterDrain(std::shared_ptr<BridgeApi> client, SharedPending<> drain)
{
    const WorkGuard hold(this);
    std::exception_ptr error;
    try {
        co_await drain;
    } catch (...) {
        error = std::current_exception();
    }
    client->close();
}

std::optional<QHostAddress> BridgeRuntime::_routeFor(std::optional<qint64> printerId, const QString &address) const
{
    for (const BridgePrinter &printer : printers) {
        const bool matches = printerId ? printer.id == *printerId : printer.ip == address;
        if (!matches || !printer.sourceAddress)
            continue;
        if (*printer.sourceAddress == PrinterProbe::unbound())
            continue;
        return printer.sourceAddress;
    }
    return std::nullopt;
}

void BridgeRuntime::_markUnreachable(std::optional<qint64> printerId)
{
    if (!printerId)
        return;
    for (BridgePrinter &printer : printers) {
        if (printer.id == *printerId)
            printer = printer.copyWith(false, true);
    }
    reachableIds.removeAll(*printerId);
    notifyListeners();
}

void BridgeRuntime::_markSuccess()
{
    lastSuccessAt = scheduler->monotonicNow();
    const bool answersAgain = status == BridgeStatus::offline;
    if (status == BridgeStatus::offline || status == BridgeStatus::starting || status == BridgeStatus::notPaired)
        _setStatusWhileRunning(BridgeStatus::idle);
    // The server answers again: what it is owed goes now rather than at the next back-off.
    if (answersAgain && running && outbox->waiting() > 0)
        _retryOutcomesNow();
}

void BridgeRuntime::_fail(const BridgeApiException &error)
{
    const bool authorisationFailure = error.statusCode == 401 || error.statusCode == 403;
    lastError = error.displayMessage();
    if (error.statusCode && (*error.statusCode < 400 || *error.statusCode > 499))
        debugPrint(QStringLiteral("[bridge] server error %1: %2").arg(*error.statusCode).arg(error.message));
    if (authorisationFailure) {
        // The credential is refused: no more pulls, no outcome sent, no live connection, until the device
        // is paired again (a start with a new credential).
        running = false;
        unauthorised_ = true;
        _cancelTimers();
        if (const std::shared_ptr<PushClient> refusedPush = std::exchange(push, nullptr)) {
            pushConnected = false;
            _startUnawaited(_disconnectPush(refusedPush), QStringLiteral("[bridge] push disconnect"));
        }
        _setStatus(BridgeStatus::notPaired);
    } else {
        _setStatusWhileRunning(BridgeStatus::offline);
    }
    // A refused credential needs someone to pair again; a server that fails is retried.
    _addLog(*lastError, authorisationFailure ? LogSeverity::error : LogSeverity::warning);
    notifyListeners();
}
