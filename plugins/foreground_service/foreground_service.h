#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

// A platform service that keeps the bridge running in the background under a permanent status line (a
// phone's foreground service, a systemd unit). Updates and messages while no service or no listener
// exists fail quietly.
class ForegroundService {
public:
    virtual ~ForegroundService() = default;

    // Shows the service's status; false when no service runs. Throws when the platform refuses.
    virtual QCoro::Task<bool> updateService(QString title, QString text) = 0;
    // Ends the service; false when none runs. Throws when the platform refuses.
    virtual QCoro::Task<bool> stopService() = 0;
    // Hands a message to the foreground part of the application; dropped when nobody listens.
    virtual void sendDataToMain(QVariantMap message) = 0;
};
