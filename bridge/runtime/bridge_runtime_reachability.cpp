// Which printers this computer can serve: the probe results with their age and network, and the
// reaction to network changes.
#include "bridge_runtime.h"

#include "bridge/models/json_read.h"
#include "bridge/server/bridge_api_exception.h"

#include <array>

using namespace std::chrono_literals;

namespace {
constexpr Duration freshFor = 12s;
constexpr Duration settleProbeTimeout = 2500ms;
// Each entry is the pause before an attempt, not a time since the network change: the last of the
// four probes starts at least 0 + 1.2 + 4 + 10 = 15.2 s after it.
constexpr std::array<Duration, 4> settleWaits{0ms, 1200ms, 4s, 10s};
} // namespace

// Drops only the stamp of the last probe. `reachableIds` and the printer list stay as they are
// until something replaces them.
void BridgeRuntime::invalidateReachability()
{
    reachabilityCheckedAt.reset();
    reachabilityNetworkKey.reset();
}

std::optional<Duration> BridgeRuntime::reachabilityAge() const
{
    if (!reachabilityCheckedAt)
        return std::nullopt;
    return scheduler->elapsedSince(*reachabilityCheckedAt);
}

// Needs a stamp, the same network and a young enough age. Age alone would let a result from the
// previous network pass.
bool BridgeRuntime::_reachabilityIsFresh() const
{
    return reachabilityCheckedAt && reachabilityNetworkKey == monitor->current().key() &&
           scheduler->elapsedSince(*reachabilityCheckedAt) < freshFor;
}

QCoro::Task<> BridgeRuntime::_ensureFreshReachability()
{
    const WorkGuard hold(this);
    if (!_reachabilityIsFresh())
        co_await _reprobe();
}

// A caller arriving while a probe runs shares that probe, so its own `timeout` takes effect only
// when it starts a new one.
SharedPending<> BridgeRuntime::_reprobe(std::optional<Duration> timeout)
{
    return probeInFlight.join([this, timeout] { return _guarded(_runProbe(timeout)); });
}

QCoro::Task<> BridgeRuntime::_reprobeAfresh()
{
    const WorkGuard hold(this);
    // A probe in flight checks the list it started with; its result must not replace a newer list.
    while (const std::optional<SharedPending<>> stale = probeInFlight.current()) {
        // The higher number makes a `_runProbe` that is already probing drop its result: started
        // as 7, it finds 8 and returns before it writes `printers`. The loop looks again after the
        // wait because another caller may have started a probe meanwhile.
        ++probeGeneration;
        co_await *stale;
    }
    co_await _reprobe();
}

QCoro::Task<> BridgeRuntime::_runProbe(std::optional<Duration> timeout)
{
    if (printers.isEmpty()) {
        const std::shared_ptr<BridgeApi> client = api;
        if (!client)
            co_return;
        std::optional<BridgeApiException> failure;
        try {
            printers = co_await client->printers();
            if (!printers.isEmpty())
                _markSuccess();
        } catch (const BridgeApiException &error) {
            failure = error;
        } catch (const JsonTypeError &) {
            failure = malformedAnswer(std::current_exception());
        }
        if (failure) {
            _fail(*failure);
            co_return;
        }
        // No stamp is written for an empty list, since nothing was probed.
        if (printers.isEmpty()) {
            reachableIds.clear();
            notifyListeners();
            co_return;
        }
    }

    const int generation = ++probeGeneration;
    // Read before the probe, not after: if the network changes midway, the result carries the old
    // key and `_reachabilityIsFresh` rejects it.
    const QString networkKey = monitor->current().key();
    const std::shared_ptr<PrinterProbe> prober = timeout ? probe->withTimeout(*timeout) : probe;
    const QList<BridgePrinter> result = co_await prober->probe(printers);
    if (probeGeneration != generation)
        co_return;

    printers = result;
    reachableIds.clear();
    for (const BridgePrinter &printer : result) {
        if (printer.isServiceable())
            reachableIds.append(printer.id);
    }
    // Stamped when the probe ends, so its own duration does not eat into the 12 s.
    reachabilityCheckedAt = scheduler->monotonicNow();
    reachabilityNetworkKey = networkKey;
    notifyListeners();
}

QCoro::Task<> BridgeRuntime::_watchNetwork()
{
    const WorkGuard hold(this);
    if (networkSubscription)
        co_return;
    // One context object holds both connections: destroying it ends them, and while it exists a
    // second call returns above. Connecting comes before `start`, so a change signalled during the
    // start is not missed.
    networkSubscription = std::make_unique<QObject>();
    QObject::connect(monitor.get(), &NetworkWatcher::changed, networkSubscription.get(),
                     [this](const NetworkSnapshot &snapshot) { _onNetworkChanged(snapshot); });
    QObject::connect(monitor.get(), &NetworkWatcher::failed, networkSubscription.get(), [this](const QString &error) {
        _addLog(QStringLiteral("Network watcher error: ") + error, LogSeverity::warning);
    });
    co_await monitor->start();
    // The baseline for `_onNetworkChanged`: a link already down at this point is not reported as
    // lost later.
    linksDown_ = monitor->current().linksDown();
}

void BridgeRuntime::_onNetworkChanged(const NetworkSnapshot &snapshot)
{
    // Only newly lost links count: with A down before and A and B down now, `lostLinks` holds just
    // B.
    QStringList lostLinks;
    for (const QString &link : snapshot.linksDown()) {
        if (!linksDown_.contains(link))
            lostLinks << link;
    }
    // Updated even while the bridge is stopped, so a link lost in that time is not logged as new
    // after a later start.
    linksDown_ = snapshot.linksDown();
    if (!running)
        return;
    invalidateReachability();
    _logNetworkChange(snapshot, lostLinks);
    // A printer that answered from an address this computer no longer has (its link went down, its lease
    // ended) is lost at once, not only once the next probe has timed out on it. One that answered without a
    // bound address waits for the probe.
    bool lostPrinters = false;
    for (BridgePrinter &printer : printers) {
        const std::optional<QHostAddress> &source = printer.sourceAddress;
        if (source && *source != PrinterProbe::unbound() && !snapshot.addresses().contains(source->toString())) {
            printer = printer.copyWith(false, true);
            // `removeAll` returns how many ids it removed, so listeners are told only if a printer
            // listed as reachable was lost.
            lostPrinters |= reachableIds.removeAll(printer.id) > 0;
        }
    }
    if (lostPrinters)
        notifyListeners();
    if (snapshot.isOnline()) {
        _startUnawaited(_settle(snapshot), QStringLiteral("[bridge] settle"));
        return;
    }
    reachableIds.clear();
    for (BridgePrinter &printer : printers) {
        if (printer.isNetworked())
            printer = printer.copyWith(false, true);
    }
    _setStatus(BridgeStatus::offline);
    notifyListeners();
}

void BridgeRuntime::_logNetworkChange(const NetworkSnapshot &snapshot, const QStringList &lostLinks)
{
    const QString links = lostLinks.join(QStringLiteral(", "));
    if (snapshot.addresses().isEmpty()) {
        _addLog(lostLinks.isEmpty()
                    ? QStringLiteral("Network lost — no printer can be reached.")
                    : QStringLiteral("Network lost (no link on %1) — no printer can be reached.").arg(links),
                LogSeverity::warning);
    } else if (!lostLinks.isEmpty()) {
        // A cable pulled out: the printers behind that link are out of reach, which is worth a warning.
        _addLog(QStringLiteral("Network link lost on %1 — re-checking printers.").arg(links), LogSeverity::warning);
    } else if (snapshot.transports().isEmpty()) {
        _addLog(QStringLiteral("Network changed — re-checking printers."));
    } else {
        _addLog(QStringLiteral("Network changed (") + snapshot.transports().join(QStringLiteral(", ")) +
                QStringLiteral(") — re-checking printers."));
    }
}

// Takes the snapshot by value: the coroutine sleeps and probes long after the signal's reference
// has gone.
QCoro::Task<> BridgeRuntime::_settle(NetworkSnapshot snapshot)
{
    const WorkGuard hold(this);
    // A settle belongs to the run that saw the change; a stop (and any later start) ends it.
    const int generation = runGeneration_;
    for (const Duration wait : settleWaits) {
        if (wait > 0ms)
            co_await scheduler->sleep(wait);
        // Checked after each pause: once the network key differs, this settle gives up, and the
        // settle started for the newer change carries on.
        if (!_isCurrentRun(generation) || monitor->current().key() != snapshot.key())
            co_return;
        co_await _reprobe(settleProbeTimeout);
        if (!_isCurrentRun(generation))
            co_return;
        // The first probe that finds a printer ends the retries, and jobs that waited for one go
        // out.
        if (!reachableIds.isEmpty()) {
            co_await drainQueue();
            co_return;
        }
    }
    _addLog(QStringLiteral("No printer answered on this network."), LogSeverity::warning);
}
