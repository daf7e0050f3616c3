#pragma once

// bridge/network/: what follows the computer's network: this monitor over the platform's connectivity events,
// the snapshot it compares by key, and the watcher the runtime sees it through. It knows neither the server
// nor the runtime.

#include "bridge/core/scheduler.h"
#include "bridge/network/network_watcher.h"
#include "plugins/connectivity/connectivity.h"

#include <QHostAddress>
#include <QList>

#include <chrono>
#include <functional>
#include <memory>

// Watches the computer's connection types and local IPv4 addresses, condenses them into a
// NetworkSnapshot and announces each change of its key. Bursts of platform events make one read,
// 400 ms after the last event; platform failures never leave this class.
class NetworkMonitor final : public NetworkWatcher {
    Q_OBJECT
public:
    // One listing of the interfaces: the addresses of those that carry traffic (up, with a link), in the
    // platform's listing order and unfiltered, and the names of the others that hold an address.
    struct InterfaceListing {
        QList<QHostAddress> addresses;
        QStringList linksDown;
    };
    using InterfaceLister = std::function<QCoro::Task<InterfaceListing>()>;

    explicit NetworkMonitor(std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                            std::shared_ptr<Connectivity> connectivity = platformConnectivity(),
                            InterfaceLister interfaces = systemInterfaceAddresses, QObject *parent = nullptr);
    ~NetworkMonitor() override;

    NetworkSnapshot current() const override { return current_; }
    QCoro::Task<> start() override;
    QCoro::Task<NetworkSnapshot> refresh() override;
    QCoro::Task<> dispose() override;
    QCoro::Task<QStringList> localIPv4Addresses() override;

    // The local IPv4 addresses without loopback and 169.254.x.x, sorted as text, duplicates kept; empty
    // (with a debug line) when the listing fails or takes longer than `queryLimit`. An interface without a
    // link (no carrier) adds none: nothing sent from its address leaves the computer.
    static QCoro::Task<QStringList> readLocalIPv4Addresses(std::shared_ptr<Scheduler> scheduler,
                                                           InterfaceLister interfaces = systemInterfaceAddresses);
    // The same addresses, with the names of the interfaces that hold such an address but have no link.
    struct LocalIPv4 {
        QStringList addresses;
        QStringList linksDown;
    };
    static QCoro::Task<LocalIPv4> readLocalIPv4(std::shared_ptr<Scheduler> scheduler, InterfaceLister interfaces);
    // The system's interface listing, made on a worker thread so that a slow listing cannot stall the
    // event loop past `queryLimit`.
    static QCoro::Task<InterfaceListing> systemInterfaceAddresses();

    static constexpr Duration debounceDelay = std::chrono::milliseconds(400);
    static constexpr Duration queryLimit = std::chrono::seconds(3);

private:
    QCoro::Task<NetworkSnapshot> _read() const;
    void _listen();
    void _schedule();
    QCoro::Task<> _debouncedRefresh();
    void _emitIfChanged(const NetworkSnapshot &snapshot);

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<Connectivity> connectivity;
    InterfaceLister interfaces_;
    std::unique_ptr<QObject> connectivitySubscription; // context of the connections to `connectivity`
    TimerHandle debounceTimer;
    NetworkSnapshot current_;
    bool started = false;
    int startGeneration_ = 0; // a start that outlives a dispose must not listen
    bool changesClosed_ = false;
};
