#include "reachability_probe.h"

#include "bridge/network/network_monitor.h"
#include "bridge/network/network_snapshot.h"
#include "bridge/printing/printer_service.h"

#include <QTcpSocket>

#include <vector>

namespace {

using Route = std::optional<QHostAddress>;

struct RaceState {
    std::shared_ptr<CompletionState<Route>> outcome = std::make_shared<CompletionState<Route>>();
    qsizetype failuresToGo = 0;
};

// Runs one attempt to its end. Its success decides the race unless another success came first; the last
// failure decides it for nobody. An attempt that ends after the race was decided changes nothing.
QCoro::Task<> runAttempt(QCoro::Task<bool> attempt, QHostAddress route, std::shared_ptr<RaceState> race)
{
    bool opened = false;
    try {
        opened = co_await std::move(attempt);
    } catch (...) {
        // A probe never fails because of a printer: an attempt that broke counts as no answer.
    }
    if (opened)
        race->outcome->succeed(route);
    else if (--race->failuresToGo == 0)
        race->outcome->succeed(std::nullopt);
}

// A real attempt: opens a TCP connection and closes it at once without writing, because any byte sent to
// a raw printing port is printed.
QCoro::Task<bool> openAndClose(QString host, quint16 port, ReachabilityProbe::Candidate source, Duration timeout,
                               std::shared_ptr<Scheduler> scheduler)
{
    QTcpSocket socket;
    bool opened = true;
    try {
        co_await openTcpConnection(socket, host, port, source, timeout, scheduler);
    } catch (...) {
        opened = false;
    }
    socket.abort();
    co_return opened;
}

} // namespace

ReachabilityProbe::ReachabilityProbe(Duration timeout_, quint16 port_, std::shared_ptr<Scheduler> scheduler,
                                     ConnectionAttempt connect, AddressSource localAddresses)
    : timeout(timeout_), port(port_), scheduler_(std::move(scheduler)), connect_(std::move(connect)),
      localAddresses_(std::move(localAddresses))
{
    if (!localAddresses_) {
        localAddresses_ = [scheduler = scheduler_] { return NetworkMonitor::readLocalIPv4Addresses(scheduler); };
    }
}

QCoro::Task<QList<BridgePrinter>> ReachabilityProbe::probe(QList<BridgePrinter> printers)
{
    const QStringList localAddresses = co_await localAddresses_();

    // Every printer's search starts now, so all printers are probed at the same time.
    std::vector<std::optional<QCoro::Task<Route>>> searches;
    searches.reserve(printers.size());
    for (const BridgePrinter &printer : printers) {
        if (printer.isNetworked())
            searches.emplace_back(findRoute(printer.ip->trimmed(), localAddresses));
        else
            searches.emplace_back(std::nullopt);
    }

    QList<BridgePrinter> result;
    result.reserve(printers.size());
    for (qsizetype i = 0; i < printers.size(); ++i) {
        if (!searches[i]) {
            result.append(printers[i]);
            continue;
        }
        const Route route = co_await std::move(*searches[i]);
        result.append(route ? printers[i].copyWith(true, false, route) : printers[i].copyWith(false, true));
    }
    co_return result;
}

std::shared_ptr<PrinterProbe> ReachabilityProbe::withTimeout(Duration newTimeout) const
{
    return std::make_shared<ReachabilityProbe>(newTimeout, port, scheduler_, connect_, localAddresses_);
}

QCoro::Task<std::optional<QHostAddress>> ReachabilityProbe::findRoute(QString host, QStringList localAddresses) const
{
    const Waves waves = _waves(host, localAddresses);
    const Route nearby = co_await _race(host, waves.first);
    if (nearby)
        co_return nearby;
    co_return co_await _race(host, waves.second);
}

ReachabilityProbe::Waves ReachabilityProbe::_waves(const QString &host, const QStringList &localAddresses) const
{
    Waves waves;
    for (const QString &local : localAddresses) {
        if (_sameSlash24(local, host))
            waves.first.append(QHostAddress(local));
    }
    waves.first.append(std::nullopt);
    // A public local address outside the printer's /24 is mobile data or similar: never a way to a printer.
    for (const QString &local : localAddresses) {
        if (!_sameSlash24(local, host) && NetworkSnapshot::isPrivateV4(local))
            waves.second.append(QHostAddress(local));
    }
    return waves;
}

QCoro::Task<std::optional<QHostAddress>> ReachabilityProbe::_race(QString host, QList<Candidate> candidates) const
{
    if (candidates.isEmpty())
        co_return std::nullopt;
    auto race = std::make_shared<RaceState>();
    race->failuresToGo = candidates.size();
    // Attempts still running when the race is decided go on to their end on their own.
    for (const Candidate &candidate : candidates)
        (void)runAttempt(_connects(host, candidate), candidate ? *candidate : unbound(), race);
    co_return co_await CompletionAwaiter<Route>(race->outcome);
}

QCoro::Task<bool> ReachabilityProbe::_connects(const QString &host, const Candidate &source) const
{
    // Not a coroutine itself: the attempt may outlive this probe, so it gets copies of what it needs.
    if (connect_)
        return connect_(host, source, timeout);
    return openAndClose(host, port, source, timeout, scheduler_);
}

bool ReachabilityProbe::_sameSlash24(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    return left.size() == 4 && right.size() == 4 && left[0] == right[0] && left[1] == right[1] && left[2] == right[2];
}
