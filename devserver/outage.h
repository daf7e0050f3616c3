#pragma once

#include "http_exchange.h"

#include "bridge/core/scheduler.h"

#include <QObject>

#include <memory>

#include <optional>

class DevServerState;

// The whole server gone for a while, as behind a proxy whose back end is down: every bridge API call is
// answered 503 and the push service refuses connections (its sockets are cut), while the printers, devices,
// codes and queue stay as they were. Ends by itself after the time it was given.
class Outage : public QObject {
    Q_OBJECT
public:
    explicit Outage(std::shared_ptr<Scheduler> scheduler, QObject *parent = nullptr);

    // Starts an outage of `length` (replacing one under way); zero or less ends any outage now.
    void begin(Duration length);
    void end();
    bool isActive() const { return timer_ != nullptr; }
    // Time left, zero when there is no outage.
    Duration remaining() const;

Q_SIGNALS:
    // The server went away (true) or came back (false).
    void changed(bool active);

private:
    std::shared_ptr<Scheduler> scheduler_;
    TimerHandle timer_;
    Instant endsAt_{};
};

// The answer every bridge API call gets during an outage.
HttpAnswer outageAnswer();

// The admin calls under "/admin/outage": POST {"seconds": N} begins one (0 ends it), GET tells the state.
HttpAnswer handleOutageAdmin(DevServerState &state, const HttpCall &call);
