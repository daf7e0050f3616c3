#pragma once

#include "plugins/sleep_inhibitor/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

// A logind "sleep" inhibitor in block mode (org.freedesktop.login1.Manager.Inhibit): logind hands back a
// file descriptor and holds off sleep until it is closed. Delay mode would only postpone sleep by a few
// seconds. Closing a laptop's lid usually suspends it whatever an inhibitor says.
class LogindSleepInhibitor final : public QObject, public SleepInhibitor {
    Q_OBJECT
public:
    // `bus` is asked for the connection on the first `acquire` (the system bus in the application, a
    // private bus in tests), so a bridge that never prints never connects. `debug` gets the one line
    // written when logind cannot be reached.
    LogindSleepInhibitor(std::function<QDBusConnection()> bus, std::function<void(const QString &)> debug,
                         QObject *parent = nullptr);

    void acquire(const QString &why) override;
    void release() override;

    // Holding an inhibitor now (logind answered and it was not released since).
    bool isHeld() const { return held_.isValid(); }

    // After logind refused or did not answer, it is not asked again for this long: a print must not pay
    // for a question that keeps failing.
    static constexpr std::chrono::minutes quietAfterFailure{10};

private:
    void _unavailable(const QString &why);

    std::function<QDBusConnection()> bus_;
    std::optional<QDBusConnection> connection_; // made once: connecting is slow where there is no bus
    QDeadlineTimer quietUntil_;
    std::function<void(const QString &)> debug_;
    bool wanted_ = false;
    bool asking_ = false;
    bool reportedUnavailable_ = false;
    QDBusUnixFileDescriptor held_;
};
