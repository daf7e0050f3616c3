#pragma once

#include "bridge/models/bridge_session.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

// The live connection that announces print jobs. `ReverbPush` speaks the Pusher protocol.
class PushClient {
public:
    using ConnectionChange = std::function<void(bool connected)>;
    using EventHandler = std::function<void(RealtimePurpose purpose, const QString &data)>;

    virtual ~PushClient() = default;

    // Completes with whether the connection came up; afterwards `onConnectionChange` reports every
    // change and `onEvent` every notice, on the event loop.
    virtual QCoro::Task<bool> connect(QString token, RealtimeConfig config, ConnectionChange onConnectionChange,
                                      EventHandler onEvent) = 0;
    // Closes the connection and stops all reconnecting.
    virtual QCoro::Task<> disconnect() = 0;
};

using PushFactory = std::function<std::shared_ptr<PushClient>()>;
