// Lifecycle, status and activity log of the runtime. The job pipeline, the poll cadence and the
// reachability handling live in the bridge_runtime_*.cpp files beside this one.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/settings/settings_store.h"

#include "plugins/secure_store/secure_store.h"

#include <QScopeGuard>

#include <array>

using namespace std::chrono_literals;

namespace {
constexpr std::array<Duration, 6> credentialRetryBackoff{5s, 15s, 30s, 60s, 120s, 300s};
const QString notPairedText = QStringLiteral("This device is not paired yet.");
} // namespace

BridgeRuntime::WorkGuard::WorkGuard(BridgeRuntime *runtime) : runtime_(runtime)
{
    ++runtime_->workInFlight_;
}

BridgeRuntime::WorkGuard::~WorkGuard()
{
    // Whoever waits for the runtime to fall quiet hears of it from the event loop, never from inside the
    // coroutine that is just ending.
    if (--runtime_->workInFlight_ == 0 && runtime_->quiet_ && !runtime_->quietCheck_) {
        BridgeRuntime *runtime = runtime_;
        runtime->quietCheck_ = runtime->scheduler->singleShot(0ms, [runtime] {
            auto checkHandle = std::move(runtime->quietCheck_);
            if (runtime->workInFlight_ == 0 && runtime->quiet_)
                std::exchange(runtime->quiet_, nullptr)->succeed();
        });
    }
}

QCoro::Task<> BridgeRuntime::quiesced()
{
    if (workInFlight_ == 0)
        co_return;
    if (!quiet_)
        quiet_ = std::make_shared<CompletionState<void>>();
    const auto state = quiet_;
    co_await CompletionAwaiter<void>(state);
}

void BridgeRuntime::retire(std::shared_ptr<BridgeRuntime> runtime)
{
    auto sequence = [](std::shared_ptr<BridgeRuntime> held) -> QCoro::Task<> {
        held->onStatusChanged = nullptr;
        held->dispose();
        if (auto disposal = held->disposal())
            co_await *disposal;
        // Work the stop did not wait for (a settle between attempts, a probe, a rebuild, a drain longer
        // than the stop's bound) still runs on this object: it goes only once all of it has ended.
        while (held->workInFlight_ > 0)
            co_await held->quiesced();
    };
    startUnawaited(sequence(std::move(runtime)), QStringLiteral("[bridge] retire"));
}

BridgeRuntime::BridgeRuntime(RuntimeCollaborators collaborators, QObject *parent)
    : ChangeNotifier(parent), scheduler(std::move(collaborators.scheduler)), probe(std::move(collaborators.probe)),
      monitor(std::move(collaborators.monitor)), printerFactory(std::move(collaborators.printerFactory)),
      apiFactory(std::move(collaborators.apiFactory)), pushFactory(std::move(collaborators.pushFactory)),
      outbox(std::move(collaborators.outbox)), statusReader(std::move(collaborators.statusReader)),
      sleepInhibitor(std::move(collaborators.sleepInhibitor)),
      random(collaborators.random ? std::move(collaborators.random) : RandomSource::system())
{
    if (!outbox) {
        const std::shared_ptr<Scheduler> clock = scheduler;
        outbox = std::make_shared<OutcomeOutbox>(QString(), [clock] { return clock->now(); });
    }
}

BridgeRuntime::~BridgeRuntime()
{
    *alive_ = false;
}

BridgeRuntime &BridgeRuntime::instance()
{
    // Never destroyed: work still running at exit must not find it gone.
    static BridgeRuntime *runtime = new BridgeRuntime(defaultRuntimeCollaborators());
    return *runtime;
}

void BridgeRuntime::_setStatus(BridgeStatus next)
{
    if (next == status)
        return;
    status = next;
    if (onStatusChanged)
        onStatusChanged(next);
    notifyListeners();
}

void BridgeRuntime::_setStatusWhileRunning(BridgeStatus next)
{
    // Work that outlives a stop (a drain still printing, a refresh still loading) finishes quietly: a
    // stopped bridge keeps showing "Not paired" instead of turning "Idle" again.
    if (running)
        _setStatus(next);
}

void BridgeRuntime::_addLog(const QString &message, LogSeverity severity)
{
    logLines.add(scheduler->now(), message, severity);
}

void BridgeRuntime::_cancelTimers()
{
    credentialRetry_.reset();
    pollTimer.reset();
    retryTimer.reset();
    watchdogTimer.reset();
    pullRetry_.reset();
    for (auto &[job, delivery] : deliveries_)
        delivery.retry.reset();
}

QCoro::Task<> BridgeRuntime::start()
{
    // `running` only turns true after the settings have been read; the starting guard closes that window.
    const WorkGuard hold(this);
    if (starting_)
        co_return;
    if (running) {
        // Paired again while running (a link, then Connect): the old pairing ends here, its outcomes sent
        // and its credential revoked with the client that holds it, and the run starts on the new one.
        if (!co_await _pairingChanged() || !running || starting_)
            co_return;
        _addLog(QStringLiteral("Paired with a new server — ending the old pairing."));
        co_await _endPairing(api);
        co_await stop();
        if (running || starting_)
            co_return;
    }
    starting_ = true;
    const auto clearStarting = qScopeGuard([this] { starting_ = false; });
    credentialRetry_.reset();

    // A stop that is still finishing the print queue owns `api` and `push` until it ends.
    if (stopsRunning_ > 0)
        co_await CompletionAwaiter<void>(stopsSettled_);

    // A stop (or an unpair, which stops) that begins while the settings are read ends this start.
    const int stopsBefore = stopGeneration;
    const std::optional<std::pair<QString, QString>> credentials = co_await _readCredentials();
    if (stopGeneration != stopsBefore)
        co_return;
    if (!credentials) {
        // The credential store could not be read: the device may well be paired. Say so and try again.
        const Duration delay =
            credentialRetryBackoff[std::min<size_t>(credentialRetryIndex_, credentialRetryBackoff.size() - 1)];
        if (credentialRetryIndex_ < credentialRetryBackoff.size() - 1)
            ++credentialRetryIndex_;
        credentialRetry_ =
            scheduler->singleShot(delay, [this] { _startUnawaited(start(), QStringLiteral("[bridge] start")); });
        _addLog(
            QStringLiteral("Retrying in %1s.").arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
        _setStatus(BridgeStatus::offline);
        notifyListeners();
        co_return;
    }
    credentialRetryIndex_ = 0;
    const auto &[serverUrl, token] = *credentials;
    if (serverUrl.isEmpty() || token.isEmpty()) {
        _addLog(notPairedText, LogSeverity::warning);
        lastError = notPairedText;
        _setStatus(BridgeStatus::notPaired);
        co_return;
    }

    // What a run refused by the server (401/403) left behind is replaced here, never kept alongside.
    if (const std::shared_ptr<PushClient> oldPush = std::exchange(push, nullptr)) {
        pushConnected = false;
        _startUnawaited(_disconnectPush(oldPush), QStringLiteral("[bridge] push disconnect"));
    }
    if (const std::shared_ptr<BridgeApi> oldApi = std::exchange(api, nullptr))
        oldApi->close();
    const bool refusedBefore = std::exchange(unauthorised_, false);
    _openOutbox();
    // Paired again after a stop: what the earlier pairing owes goes with its own credential first.
    if (!refusedBefore)
        co_await _handOverOwed(serverUrl, token);
    unauthorised_ = false;
    outbox->adopt(serverUrl, token);

    serverUrl_ = serverUrl;
    runToken_ = token;
    api = apiFactory(serverUrl, token);
    running = true;
    const int generation = ++runGeneration_;
    lastError.reset();
    retryIndex = 0;
    _setStatus(BridgeStatus::starting);

    // A stop that begins while this start is connecting ends the start: nothing may be connected or
    // scheduled after the stop has cleared up.
    co_await _watchNetwork();
    if (!_isCurrentRun(generation))
        co_return;
    co_await refresh();
    if (!_isCurrentRun(generation))
        co_return;
    // Outcomes an earlier run could not deliver set out now, each on its own, beside the first pull.
    _retryOutcomesNow();
    co_await _connectPush();
    if (!_isCurrentRun(generation))
        co_return;

    lastWatchdogTick = scheduler->monotonicNow();
    _startWatchdog();
    notifyListeners();
}

QCoro::Task<std::optional<std::pair<QString, QString>>> BridgeRuntime::_readCredentials()
{
    const WorkGuard hold(this);
    std::exception_ptr error;
    try {
        QString serverUrl = co_await SettingsStore::serverUrl();
        QString token = co_await SettingsStore::bridgeToken();
        credentialUnreadable_ = false;
        co_return std::make_pair(std::move(serverUrl), std::move(token));
    } catch (const SecureStoreError &) {
        error = std::current_exception();
    }
    credentialUnreadable_ = true;
    lastError = QStringLiteral("Could not read the device credential: ") + describeException(error);
    _addLog(*lastError, LogSeverity::error);
    co_return std::nullopt;
}

QCoro::Task<> BridgeRuntime::stop()
{
    const WorkGuard hold(this);
    const int generation = ++stopGeneration;
    ++runGeneration_;
    if (stopsRunning_++ == 0)
        stopsSettled_ = std::make_shared<CompletionState<void>>();

    running = false;
    _cancelTimers();

    // Waits (bounded) for a running drain; what it claimed and could not start in time goes back to the server.
    co_await _finishDrainBeforeStop();

    const std::shared_ptr<BridgeApi> takenApi = api;
    // Paired again while this run went on (`pair` leaves the outbox to the bridge holding it), and stopped for
    // a reload: only this run still knows the earlier pairing's credential, so what that pairing owes goes
    // now, bounded, before the fresh runtime adopts the outbox for the new pairing. A ticket of this run still
    // printing keeps the client: its outcome goes with it once it is out, and the fresh runtime runs meanwhile.
    const bool ticketsOut = takenApi && ticketsOut_.value(takenApi.get()) > 0 && !_isEnding(takenApi);
    if (takenApi && !unauthorised_ && (outbox->waiting() > 0 || ticketsOut) &&
        outbox->mayBeSentWith(takenApi->token())) {
        if (co_await _handOverOnStop(takenApi) && ticketsOut && !_isEnding(takenApi)) {
            outbox->holdEnding(takenApi->token());
            _startUnawaited(_retirePairing(takenApi, false), QStringLiteral("[bridge] ending the earlier pairing"));
        }
    }
    if (const std::shared_ptr<PushClient> takenPush = push)
        co_await _disconnectPush(takenPush);
    // A pairing that waits for its tickets closes its client itself.
    if (takenApi && !_isEnding(takenApi))
        takenApi->close();

    if (stopGeneration == generation) {
        push.reset();
        pushConnected = false;
        api.reset();
        invalidateReachability();
        _setStatus(BridgeStatus::notPaired);
    }

    if (--stopsRunning_ == 0) {
        auto settled = std::exchange(stopsSettled_, nullptr);
        settled->succeed();
    }
}

void BridgeRuntime::dispose()
{
    auto sequence = [](BridgeRuntime *self) -> QCoro::Task<> {
        const WorkGuard hold(self);
        co_await self->stop();
        self->networkSubscription.reset();
        if (self->monitor)
            co_await self->monitor->dispose();
    };
    startUnawaited(disposing_.join([this, sequence] { return sequence(this); }).wait(),
                   QStringLiteral("[bridge] dispose"));
    disposeListeners();
}

QCoro::Task<> BridgeRuntime::unpair()
{
    const WorkGuard hold(this);
    std::shared_ptr<BridgeApi> client = api;
    std::shared_ptr<BridgeApi> ownClient;
    if (!client) {
        // Never started (or stopped): the server must still hear that this credential is no longer in
        // use, so a client is made from what is stored, before it is forgotten.
        // Not readable now: the credential is still forgotten below; the server cannot be told.
        const std::optional<std::pair<QString, QString>> stored = co_await _storedPairing();
        if (stored && !stored->first.isEmpty() && !stored->second.isEmpty())
            client = ownClient = apiFactory(stored->first, stored->second);
    }
    // Forget the credential before anything else, so a failure later cannot leave the device paired.
    co_await SettingsStore::setBridgeToken(QString());
    // The drain ends and the outbox is sent with the credential still held in memory, before it is revoked.
    co_await _endPairing(client);
    if (ownClient)
        ownClient->close();
    session.reset();
    printers.clear();
    reachableIds.clear();
    co_await stop();
}

QCoro::Task<> BridgeRuntime::onWake()
{
    const WorkGuard hold(this);
    if (!running)
        co_return;
    const int generation = runGeneration_;
    invalidateReachability();
    co_await monitor->refresh();
    if (!_isCurrentRun(generation))
        co_return;
    co_await drainQueue();
}

void BridgeRuntime::_startUnawaited(QCoro::Task<> task, const QString &what)
{
    startUnawaited(_reportFailures(std::move(task), what), what);
}

QCoro::Task<> BridgeRuntime::_guarded(QCoro::Task<> task)
{
    const WorkGuard hold(this);
    co_await std::move(task);
}

QCoro::Task<> BridgeRuntime::_reportFailures(QCoro::Task<> task, QString what)
{
    // Held until the failure is written, so the runtime outlives the report too.
    const WorkGuard hold(this);
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        co_return;
    const QString text = describeException(error);
    debugPrint(what + QStringLiteral(" failed: ") + text);
    _addLog(QStringLiteral("Something went wrong: ") + text, LogSeverity::error);
    notifyListeners();
}
