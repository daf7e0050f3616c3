// The job pipeline: load session and printers, pull the jobs of serviceable printers, print each one
// and acknowledge its outcome to the server.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/models/json_read.h"
#include "bridge/services/bridge_api_exception.h"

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
// every lane is done. A job is written down in the outcome outbox as "printing" before its first byte goes
// out, and its outcome replaces that record as soon as it is known, before it is first sent. The outbox
// is sent, oldest first, before every pull and after each job. An outcome the server does not answer (no
// answer at all, 408, 429 or a 5xx) is sent again up to three times, 0.5, 1 and 2 s apart, then stays in
// the outbox, which tries again on its own back-off; reports are idempotent, so a repeat of one the server
// already took is harmless, and a printed job is never reported as failed because its first report went
// unanswered. A job the outbox knows as printed is never printed again: its outcome is sent instead.
//
// When the server has stopped answering (a report of a lane is still unanswered after its repeats), the
// remaining claimed jobs of that lane are not printed blind: a ticket whose outcome cannot be reported is one the
// server may count as lost or offer again. Before each remaining job the unanswered report is sent once more. If the
// server answers, that report is settled and the jobs passed over so far are printed as usual, then the rest; if not,
// the job is passed over and the next one checks again. Jobs still passed over when the pull runs out are left
// unprinted in the server's claim (its lease decides what becomes of them) and logged. So a job is never printed
// without its outcome being reported or tried, and no claimed job is left untried while the server answers.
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

} // namespace

SharedPending<> BridgeRuntime::drainQueue()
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
        while (!anotherRound() && !_lanesIdle()) {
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
    state->leftOut = printerIds.size() < reachableIds.size();
    if (printerIds.isEmpty())
        co_return;
    // What is owed goes first, so the server hears of a printed job before it could hand it out again.
    const ReportResult owed = co_await _flushOutbox(client, false);
    if (owed == ReportResult::unauthorised || _stopBegan(state->stopGeneration))
        co_return;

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
        co_return;
    }
    _markSuccess();
    if (jobs.isEmpty()) {
        if (_lanesIdle())
            _setStatusWhileRunning(BridgeStatus::idle);
        co_return;
    }
    _setStatusWhileRunning(BridgeStatus::printing);
    _stayAwake();
    _queueInLanes(jobs, client, state->claims, owed == ReportResult::unanswered);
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
    if (outbox->recordAgain(job.id)) {
        // Printed before (or possibly printed when the bridge stopped mid-ticket), and handed out again
        // because the server never heard: its outcome goes instead of a second ticket.
        debugPrint(QStringLiteral("[bridge] job %1 was printed before; sending its outcome again").arg(job.id));
        JobReport again(job.id, true, std::nullopt, false, QString());
        again.alreadyRecorded = true;
        co_return again;
    }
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
    const std::shared_ptr<CompletionState<bool>> printingSaved = outbox->markPrinting(job.id, drain);
    const BeforeFirstByte saved = [printingSaved]() -> QCoro::Task<bool> {
        CompletionAwaiter<bool> flushed(printingSaved);
        co_return co_await flushed;
    };
    for (;;) {
        unreachable = false;
        try {
            const std::shared_ptr<PrinterTransport> transport = printerFactory(address, source);
            co_await transport->send(job.bytes(), saved);
            lastConnectionEnded_.insert(address, scheduler->monotonicNow());
            co_return JobReport(job.id, true, std::nullopt, false, QStringLiteral("Printed job ") + id);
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
        const QString reason = outbox->notSavedReason().value_or(QStringLiteral("Outcomes are not being saved."));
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

QCoro::Task<> BridgeRuntime::_finishDrainBeforeStop()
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
        if (!error)
            co_return;
        drainGivenUpOn_ = drain;
        _addLog(QStringLiteral("Gave up waiting for the print queue: ") + describeException(error),
                LogSeverity::warning);
    }

    // A lane may be stuck on one printer; the jobs no lane has started go back to the server now, while
    // the client is still open, instead of waiting out their claim.
    QList<LaneJob> unstarted;
    for (const QString &lane : passedOver_.keys())
        unstarted += passedOver_.take(lane);
    unstarted += lanes_.takeAllWaiting();
    laneDeadlines_.clear();
    if (unstarted.isEmpty())
        co_return;
    _handBack(unstarted, QStringLiteral("This device stopped before printing the job."),
              QStringLiteral("Job %1: handed back, the bridge is stopping."));
    try {
        co_await scheduler->withTimeout(_flushOutbox(unstarted.first().client, false), handBackOnStopLimit);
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
    if (answersAgain && running && !outboxSending_ && outbox->waiting() > 0)
        _startUnawaited(_flushOutboxNow(), QStringLiteral("[bridge] outbox"));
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
