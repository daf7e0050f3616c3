// When the runtime talks to the server: the live connection, the poll timer, the retry back-off after a
// failed refresh, and the watchdog that notices sleep and long silence.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/settings/settings_store.h"

#include <QScopeGuard>

#include <array>

using namespace std::chrono_literals;

namespace {
// The ceilings of the retry's back-off; each delay is drawn between `retryFloor` and its ceiling, so bridges
// that lost the same server at the same moment do not all come back at the same instant.
constexpr std::array<Duration, 6> retryBackoff{5s, 15s, 30s, 60s, 120s, 300s};
constexpr Duration retryFloor = 1s;
constexpr Duration watchdogPeriod = 60s;
constexpr Duration sleepGap = 120s;
constexpr Duration silenceBeforeRebuild = 360s;
} // namespace

QCoro::Task<> BridgeRuntime::_connectPush()
{
    const WorkGuard hold(this);
    const int generation = runGeneration_;
    std::optional<RealtimeConfig> config = session ? session->realtime : std::nullopt;
    if (config && !config->authEndpoint.isEmpty() && !credentialMayTravelTo(config->authEndpoint, serverUrl_)) {
        // The authorisation request carries the device credential, which only ever goes to the paired
        // server. Without it the private channels cannot be joined, and polling carries on alone.
        debugPrint(QStringLiteral("[bridge] push authorisation refused: %1 is not on the paired server %2")
                       .arg(config->authEndpoint, serverUrl_));
        _addLog(QStringLiteral("Push authorisation address is not on the paired server; the credential is not "
                               "sent there."),
                LogSeverity::warning);
        config->authEndpoint.clear();
    }
    bool connected = false;
    if (config && config->isUsable() && api && pushFactory) {
        push = pushFactory();
        const std::shared_ptr<PushClient> client = push;
        connected = co_await client->connect(
            api->token(), *config, [this](bool up) { _onPushConnectionChange(up); },
            [this](RealtimePurpose purpose, const QString &data) { _onPushEvent(purpose, data); });
        // Stopped or rebuilt meanwhile: the connection belongs to a run that is over.
        if (!_isCurrentRun(generation) || push != client)
            co_return;
    } else {
        _addLog(QStringLiteral("Push unavailable — falling back to polling."), LogSeverity::warning);
    }
    pushConnected = connected;
    _applyPollCadence();
}

QCoro::Task<> BridgeRuntime::_retryRefresh()
{
    const WorkGuard hold(this);
    const int generation = runGeneration_;
    co_await refresh();
    // Push that could not be set up before (no session yet, no network yet) comes up with the first
    // refresh that succeeds, instead of leaving the bridge polling for the rest of the run.
    if (!_isCurrentRun(generation) || push || rebuilding || lastError)
        co_return;
    co_await _connectPush();
}

void BridgeRuntime::_onPushConnectionChange(bool connected)
{
    pushConnected = connected;
    _applyPollCadence();
    if (connected)
        _requestDrain();
    notifyListeners();
}

void BridgeRuntime::_onPushEvent(RealtimePurpose purpose, const QString &)
{
    if (purpose != RealtimePurpose::print || unauthorised_)
        return;
    // The pull goes out first: the log line (and what shows it) is done while the server answers.
    _requestDrain();
    _addLog(QStringLiteral("Push: print job queued"));
}

void BridgeRuntime::_applyPollCadence()
{
    // A refresh or push change that lands after a stop must not start polling again.
    if (!running)
        return;
    const PollPolicy policy = (api ? api->poll() : std::nullopt).value_or(defaultPollPolicy);
    _startPolling(pushConnected ? policy.interval : policy.intervalNoPush);
}

void BridgeRuntime::_startPolling(Duration interval)
{
    pollTimer.reset();
    // The first tick comes at a random point of the interval (not before a tenth of it): bridges whose push
    // went down together, or that started together, poll at different moments.
    _armPollTick(interval, jitteredDelay(interval / 10, interval, *random));
}

void BridgeRuntime::_armPollTick(Duration interval, Duration delay)
{
    pollTimer = scheduler->preciseSingleShot(delay, [this, interval] {
        // While the server does not answer, each tick comes between one and two intervals later: the server
        // sees fewer attempts, and bridges that lost it together come back spread over a longer while.
        // The next tick is armed before the drain starts, which may end the run and cancel it.
        const Duration next =
            status == BridgeStatus::offline ? jitteredDelay(interval, 2 * interval, *random) : interval;
        _armPollTick(interval, next);
        _requestDrain(true);
    });
}

void BridgeRuntime::_startWatchdog()
{
    watchdogTimer.reset();
    // Its first tick at a random point of the first minute, so bridges started together (a power cut, a
    // server update) do not rebuild together after a long outage.
    const Duration phase = jitteredDelay(watchdogPeriod / 10, watchdogPeriod, *random);
    watchdogTimer = scheduler->preciseSingleShot(phase, [this] {
        watchdogTimer = scheduler->precisePeriodic(
            watchdogPeriod, [this] { _startUnawaited(_checkWatchdog(), QStringLiteral("[bridge] watchdog")); });
        _startUnawaited(_checkWatchdog(), QStringLiteral("[bridge] watchdog"));
    });
}

void BridgeRuntime::_scheduleRetry()
{
    if (!running)
        return;
    const Duration ceiling = retryBackoff[std::clamp<size_t>(retryIndex, 0, retryBackoff.size() - 1)];
    const Duration delay = jitteredDelay(retryFloor, ceiling, *random);
    if (retryIndex < static_cast<int>(retryBackoff.size()) - 1)
        ++retryIndex;
    retryTimer.reset();
    retryTimer = scheduler->preciseSingleShot(
        delay, [this] { _startUnawaited(_retryRefresh(), QStringLiteral("[bridge] refresh")); });
    _addLog(QStringLiteral("Retrying in %1s.").arg(qRound(static_cast<double>(delay.count()) / 1000.0)));
}

QCoro::Task<> BridgeRuntime::_checkWatchdog()
{
    const WorkGuard hold(this);
    if (!running || rebuilding)
        co_return;
    const int generation = runGeneration_;
    // A lock another bridge held at start, or a folder that refused writes, is tried again on this beat,
    // so outcomes are saved again without a restart; the health row says so meanwhile.
    if (!outbox->isDurable()) {
        _openOutbox();
        outbox->compactIfDue();
    }
    const std::optional<Instant> previous = lastWatchdogTick;
    lastWatchdogTick = scheduler->monotonicNow();
    if (previous && scheduler->elapsedSince(*previous) > sleepGap) {
        _addLog(QStringLiteral("This device was asleep — re-checking the network and printers."));
        co_await onWake();
        if (!_isCurrentRun(generation) || rebuilding)
            co_return;
    }
    const Duration sinceSuccess = lastSuccessAt ? scheduler->elapsedSince(*lastSuccessAt) : silenceBeforeRebuild;
    if (sinceSuccess >= silenceBeforeRebuild) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(sinceSuccess).count();
        _addLog(QStringLiteral("Nothing has succeeded for %1m — rebuilding the connection.").arg(minutes),
                LogSeverity::warning);
        co_await _rebuild();
    }
}

QCoro::Task<> BridgeRuntime::_rebuild()
{
    const WorkGuard hold(this);
    if (rebuilding || !running)
        co_return;
    rebuilding = true;
    const auto clearRebuilding = qScopeGuard([this] { rebuilding = false; });
    // A rebuild never revives a run that was stopped while it waited.
    const int generation = runGeneration_;

    const std::optional<std::pair<QString, QString>> credentials = co_await _readCredentials();
    if (!_isCurrentRun(generation))
        co_return;
    if (!credentials) {
        // Not readable right now is not "not paired": keep running; the next watchdog tick tries again.
        notifyListeners();
        co_return;
    }
    const auto &[serverUrl, token] = *credentials;
    if (serverUrl.isEmpty() || token.isEmpty()) {
        co_await stop();
        co_return;
    }
    if (serverUrl != serverUrl_ || token != runToken_) {
        // Paired again meanwhile: the old pairing ends properly rather than being swapped out under it.
        co_await start();
        co_return;
    }

    pollTimer.reset();
    retryTimer.reset();
    if (const std::shared_ptr<PushClient> oldPush = push) {
        co_await oldPush->disconnect();
        if (!_isCurrentRun(generation))
            co_return;
        if (push == oldPush) {
            push.reset();
            pushConnected = false;
        }
    }
    // A drain still running keeps the client it pulled with until it has reported its jobs.
    if (const std::shared_ptr<BridgeApi> oldApi = api) {
        if (const std::optional<SharedPending<>> drain = drainInFlight.current())
            _startUnawaited(_closeAfterDrain(oldApi, *drain), QStringLiteral("[bridge] close"));
        else
            oldApi->close();
    }
    serverUrl_ = serverUrl;
    runToken_ = token;
    api = apiFactory(serverUrl, token);
    retryIndex = 0;
    _setStatus(BridgeStatus::starting);
    co_await refresh();
    if (!_isCurrentRun(generation))
        co_return;
    co_await _connectPush();
}
