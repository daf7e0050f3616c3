#include "network_monitor.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"

#include <QCoroFuture>
#include <QNetworkInterface>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

namespace {

// The active connection types without "none", sorted. A failed or slow query gives none at all, quietly:
// the addresses alone decide whether the computer is online.
QCoro::Task<QStringList> queryTransports(std::shared_ptr<Scheduler> scheduler,
                                         std::shared_ptr<Connectivity> connectivity)
{
    QStringList types;
    try {
        types = co_await scheduler->withTimeout(connectivity->connectionTypes(), NetworkMonitor::queryLimit);
    } catch (...) {
        co_return QStringList();
    }
    types.removeAll(QStringLiteral("none"));
    types.sort();
    co_return types;
}

// The reads work on copies of the monitor's collaborators, so a read still running when the monitor goes
// away touches nothing of it.
QCoro::Task<NetworkSnapshot> readSnapshot(std::shared_ptr<Scheduler> scheduler,
                                          std::shared_ptr<Connectivity> connectivity,
                                          NetworkMonitor::InterfaceLister interfaces)
{
    const QStringList transports = co_await queryTransports(scheduler, connectivity);
    NetworkMonitor::LocalIPv4 local = co_await NetworkMonitor::readLocalIPv4(scheduler, interfaces);
    // Nothing at all is the offline snapshot, which may still name the links that went down.
    co_return NetworkSnapshot(transports, std::move(local.addresses), std::move(local.linksDown));
}

} // namespace

NetworkMonitor::NetworkMonitor(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<Connectivity> connectivity_,
                               InterfaceLister interfaces, QObject *parent)
    : NetworkWatcher(parent), scheduler_(std::move(scheduler)), connectivity(std::move(connectivity_)),
      interfaces_(std::move(interfaces))
{}

NetworkMonitor::~NetworkMonitor()
{
    if (connectivitySubscription)
        connectivity->stopListening();
}

QCoro::Task<> NetworkMonitor::start()
{
    if (started)
        co_return;
    // Set before the first wait, so that a second start while this one reads does not listen twice.
    started = true;
    const int generation = startGeneration_;
    QPointer<NetworkMonitor> self(this);
    const NetworkSnapshot first = co_await _read();
    if (!self || startGeneration_ != generation)
        co_return;
    current_ = first;
    _listen();
}

QCoro::Task<NetworkSnapshot> NetworkMonitor::refresh()
{
    QPointer<NetworkMonitor> self(this);
    const NetworkSnapshot snapshot = co_await _read();
    if (self)
        _emitIfChanged(snapshot);
    co_return snapshot;
}

QCoro::Task<> NetworkMonitor::dispose()
{
    debounceTimer.reset();
    if (connectivitySubscription) {
        connectivity->stopListening();
        connectivitySubscription.reset();
    }
    started = false;
    ++startGeneration_;
    changesClosed_ = true;
    co_return;
}

QCoro::Task<QStringList> NetworkMonitor::localIPv4Addresses()
{
    return readLocalIPv4Addresses(scheduler_, interfaces_);
}

QCoro::Task<QStringList> NetworkMonitor::readLocalIPv4Addresses(std::shared_ptr<Scheduler> scheduler,
                                                                InterfaceLister interfaces)
{
    co_return (co_await readLocalIPv4(std::move(scheduler), std::move(interfaces))).addresses;
}

QCoro::Task<NetworkMonitor::LocalIPv4> NetworkMonitor::readLocalIPv4(std::shared_ptr<Scheduler> scheduler,
                                                                     InterfaceLister interfaces)
{
    InterfaceListing listed;
    try {
        listed = co_await scheduler->withTimeout(interfaces(), queryLimit);
    } catch (...) {
        debugPrint(QStringLiteral("[network] could not list interfaces: ") +
                   describeException(std::current_exception()));
        co_return LocalIPv4{};
    }
    LocalIPv4 local;
    for (const QHostAddress &address : listed.addresses) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
            continue;
        const QString text = address.toString();
        if (text.startsWith(QLatin1String("169.254.")))
            continue;
        local.addresses.append(text);
    }
    local.addresses.sort();
    local.linksDown = listed.linksDown;
    co_return local;
}

QCoro::Task<NetworkMonitor::InterfaceListing> NetworkMonitor::systemInterfaceAddresses()
{
    auto promise = std::make_shared<QPromise<InterfaceListing>>();
    QFuture<InterfaceListing> listing = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise] {
        InterfaceListing result;
        const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &networkInterface : all) {
            // Up and running: the link has its carrier (a veth whose peer is down, a cable pulled out and
            // a Wi-Fi that lost its access point all keep their addresses, but reach nothing).
            const QNetworkInterface::InterfaceFlags flags = networkInterface.flags();
            const bool carries =
                flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
            bool holdsAddress = false;
            const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                const QHostAddress ip = entry.ip();
                if (carries)
                    result.addresses.append(ip);
                else if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback() && !ip.isLinkLocal())
                    holdsAddress = true;
            }
            if (holdsAddress)
                result.linksDown.append(networkInterface.name());
        }
        promise->addResult(result);
        promise->finish();
    });
    co_return co_await listing;
}

QCoro::Task<NetworkSnapshot> NetworkMonitor::_read() const
{
    return readSnapshot(scheduler_, connectivity, interfaces_);
}

void NetworkMonitor::_listen()
{
    auto subscription = std::make_unique<QObject>();
    connect(connectivity.get(), &Connectivity::changed, subscription.get(), [this] { _schedule(); });
    connect(connectivity.get(), &Connectivity::failed, subscription.get(),
            [](const QString &error) { debugPrint(QStringLiteral("[network] connectivity stream: ") + error); });
    try {
        connectivity->startListening();
    } catch (...) {
        // Without change events the monitor still follows the network through `refresh`.
        debugPrint(QStringLiteral("[network] connectivity unavailable: ") +
                   describeException(std::current_exception()));
        return;
    }
    connectivitySubscription = std::move(subscription);
}

void NetworkMonitor::_schedule()
{
    // Replacing the handle cancels the pending read: only the last event of a burst leads to one.
    debounceTimer = scheduler_->singleShot(
        debounceDelay, [this] { startUnawaited(_debouncedRefresh(), QStringLiteral("[network] refresh")); });
}

QCoro::Task<> NetworkMonitor::_debouncedRefresh()
{
    co_await refresh();
}

void NetworkMonitor::_emitIfChanged(const NetworkSnapshot &snapshot)
{
    if (snapshot.key() == current_.key())
        return;
    current_ = snapshot;
    if (changesClosed_)
        return;
    // Listeners hear of it in a later turn of the event loop, by when `current` already is the new snapshot.
    QMetaObject::invokeMethod(
        this, [this, snapshot] { Q_EMIT changed(snapshot); }, Qt::QueuedConnection);
}
