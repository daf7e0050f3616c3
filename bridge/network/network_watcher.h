#pragma once

#include "network_snapshot.h"

#include <QCoroTask>
#include <QObject>

// What the runtime needs from the network monitor: the current network, a signal for each change of
// it, and a re-read on demand. None of these fails: platform errors are absorbed by the monitor.
class NetworkWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual NetworkSnapshot current() const = 0;
    // Reads the first snapshot and begins listening; a second call does nothing.
    virtual QCoro::Task<> start() = 0;
    // Reads now, announces the snapshot when its key differs from `current`, and returns it.
    virtual QCoro::Task<NetworkSnapshot> refresh() = 0;
    // Stops listening; no change is announced afterwards.
    virtual QCoro::Task<> dispose() = 0;
    // The computer's IPv4 addresses without loopback and link-local ones, sorted as text.
    virtual QCoro::Task<QStringList> localIPv4Addresses() = 0;

Q_SIGNALS:
    // Delivered in a later turn of the event loop than the read that found the change.
    void changed(const NetworkSnapshot &snapshot);
    void failed(const QString &error);
};
