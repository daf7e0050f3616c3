// Lifecycle, status and activity log of the runtime. The job pipeline, the poll cadence and the
// reachability handling live in the bridge_runtime_*.cpp files beside this one.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/services/settings_store.h"

#include <QScopeGuard>

using namespace std::chrono_literals;

namespace {
constexpr Duration watchdogPeriod = 60s;
const QString notPairedText = QStringLiteral("This device is not paired yet.");
} // namespace

BridgeRuntime::BridgeRuntime(RuntimeCollaborators collaborators, QObject *parent)
    : ChangeNotifier(parent),
      scheduler(std::move(collaborators.scheduler)),
      probe(std::move(collaborators.probe)),
      monitor(std::move(collaborators.monitor)),
      printerFactory(std::move(collaborators.printerFactory)),
      apiFactory(std::move(collaborators.apiFactory)),
      pushFactory(std::move(collaborators.pushFactory))
{
}

BridgeRuntime::~BridgeRuntime() = default;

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

void BridgeRuntime::_addLog(const QString &message)
{
    const QString line = scheduler->now().time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + message;
    logLines.prepend(line);
    if (logLines.size() > maxLogLines)
        logLines.removeLast();
    Q_EMIT logLineAdded(line);
}

void BridgeRuntime::_cancelTimers()
{
    pollTimer.reset();
    retryTimer.reset();
    watchdogTimer.reset();
}

QCoro::Task<> BridgeRuntime::start()
{
    // `running` only turns true after the settings have been read; the starting guard closes that window.
    if (running || starting_)
        co_return;
    starting_ = true;
    const auto clearStarting = qScopeGuard([this] { starting_ = false; });

    // A stop that is still finishing the print queue owns `api` and `push` until it ends.
    if (stopsRunning_ > 0)
        co_await CompletionAwaiter<void>(stopsSettled_);

    const QString serverUrl = co_await SettingsStore::serverUrl();
    const QString token = co_await SettingsStore::bridgeToken();
    if (serverUrl.isEmpty() || token.isEmpty()) {
        _addLog(notPairedText);
        lastError = notPairedText;
        _setStatus(BridgeStatus::notPaired);
        co_return;
    }

    api = apiFactory(serverUrl, token);
    running = true;
    lastError.reset();
    retryIndex = 0;
    _setStatus(BridgeStatus::starting);

    // A stop that begins while this start is connecting ends the start: nothing may be connected or
    // scheduled after the stop has cleared up.
    const int generation = stopGeneration;
    const auto stopped = [&] { return stopGeneration != generation; };

    co_await _watchNetwork();
    if (stopped())
        co_return;
    co_await refresh();
    if (stopped())
        co_return;
    co_await _connectPush();
    if (stopped() || !running)
        co_return;

    lastWatchdogTick = scheduler->now();
    watchdogTimer = scheduler->periodic(watchdogPeriod, [this] {
        _startUnawaited(_checkWatchdog(), QStringLiteral("[bridge] watchdog"));
    });
    notifyListeners();
}

QCoro::Task<> BridgeRuntime::stop()
{
    const int generation = ++stopGeneration;
    if (stopsRunning_++ == 0)
        stopsSettled_ = std::make_shared<CompletionState<void>>();

    running = false;
    _cancelTimers();

    // Waits (bounded) for a running drain; what it claimed and could not start in time goes back to the server.
    co_await _finishDrainBeforeStop();

    const std::shared_ptr<BridgeApi> takenApi = api;
    if (const std::shared_ptr<PushClient> takenPush = push) {
        std::exception_ptr error;
        try {
            co_await takenPush->disconnect();
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            debugPrint(QStringLiteral("[bridge] push disconnect failed: ") + describeException(error));
    }
    if (takenApi)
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
    const std::shared_ptr<BridgeApi> client = api;
    // Forget the credential before anything else, so a failure later cannot leave the device paired.
    co_await SettingsStore::setBridgeToken(QString());
    if (client) {
        std::exception_ptr error;
        try {
            co_await client->revoke();
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            _addLog(QStringLiteral("Could not tell the server this device was unpaired: ") + describeException(error));
    }
    session.reset();
    printers.clear();
    reachableIds.clear();
    co_await stop();
}

QCoro::Task<> BridgeRuntime::onWake()
{
    if (!running)
        co_return;
    invalidateReachability();
    co_await monitor->refresh();
    co_await drainQueue();
}

void BridgeRuntime::_startUnawaited(QCoro::Task<> task, const QString &what)
{
    startUnawaited(std::move(task), what, [this](const QString &error) {
        _addLog(QStringLiteral("Something went wrong: ") + error);
        notifyListeners();
    });
}
