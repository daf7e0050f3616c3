#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>

// The platform's view of how this computer is connected: which kinds of connection are active, and an
// event whenever that may have changed. The events carry nothing; listeners read the state again.
class Connectivity : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The active connection types ("wifi", "ethernet", "mobile", "vpn", "bluetooth", "other"), or "none".
    virtual QCoro::Task<QStringList> connectionTypes() = 0;

    // Begins announcing `changed`; throws std::runtime_error when the platform offers no change events.
    virtual void startListening() = 0;
    // Stops announcing; does nothing when not listening.
    virtual void stopListening() = 0;

Q_SIGNALS:
    void changed();
    // The change events had a problem; listening continues.
    void failed(const QString &error);
};

// The implementation for the platform this program runs on.
std::shared_ptr<Connectivity> platformConnectivity();

// The connectivity the process's runtime watches. The desktop host's plug-in registration installs the
// platform's before the logic library starts; the runtime's network monitor takes it once, and a later
// caller (or one in a process without that host) gets a new platformConnectivity().
void installProcessConnectivity(std::shared_ptr<Connectivity> connectivity);
std::shared_ptr<Connectivity> takeProcessConnectivity();
