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
    const QStringList addresses = co_await NetworkMonitor::readLocalIPv4Addresses(scheduler, interfaces);
    if (transports.isEmpty() && addresses.isEmpty())
        co_return offlineSnapshot;
    co_return NetworkSnapshot(transports, addresses);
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
    QList<QHostAddress> listed;
    try {
        listed = co_await scheduler->withTimeout(interfaces(), queryLimit);
    } catch (...) {
        debugPrint(QStringLiteral("[network] could not list interfaces: ") +
                   describeException(std::current_exception()));
        co_return QStringList();
    }
    QStringList addresses;
    for (const QHostAddress &address : listed) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
            continue;
        const QString text = address.toString();
        if (text.startsWith(QLatin1String("169.254.")))
            continue;
        addresses.append(text);
    }
    addresses.sort();
    co_return addresses;
}

QCoro::Task<QList<QHostAddress>> NetworkMonitor::systemInterfaceAddresses()
{
    auto promise = std::make_shared<QPromise<QList<QHostAddress>>>();
    QFuture<QList<QHostAddress>> listing = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise] {
        QList<QHostAddress> addresses;
        const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &networkInterface : all) {
            const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries)
                addresses.append(entry.ip());
        }
        promise->addResult(addresses);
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
