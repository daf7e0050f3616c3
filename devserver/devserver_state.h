#pragma once

#include "device_registry.h"
#include "fault_injection.h"
#include "job_queue.h"
#include "outage.h"
#include "pairing_codes.h"
#include "tls_identity.h"

#include "bridge/core/scheduler.h"

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class RealtimeService;

struct DevServerOptions {
    // The clock for code expiry and claim leases, and the timers for delayed answers.
    std::shared_ptr<Scheduler> scheduler = Scheduler::system();
    Duration claimLease = std::chrono::seconds(120);
    // How long a job handed back as unreachable is kept from the device that handed it back.
    Duration handBackWindow = std::chrono::seconds(60);
    Duration pairingCodeLifetime = std::chrono::minutes(2);
    // The admin routes answer loopback clients only, unless this is set.
    bool allowRemoteAdmin = false;
    // Serve https with this identity; none: plain http.
    std::optional<TlsIdentity> tls;
    // Where log lines go; by default the "quillbeam.devserver" logging category (info level).
    std::function<void(const QString &)> log;
};

// A printer of the business, as the admin set it up.
struct DevPrinter {
    int id = 0;
    QString name;
    std::optional<int> outletId;
    std::optional<QString> ip;
    int paperWidthMm = 80;
};

// Everything the business server knows: printers, poll policy, pairing codes, devices, the print queue and
// the faults in force. The routes and in-process tests work on it directly.
class DevServerState : public QObject {
    Q_OBJECT
public:
    explicit DevServerState(const DevServerOptions &options, QObject *parent = nullptr);

    Scheduler &scheduler() { return *scheduler_; }
    void log(const QString &line) const;

    void addPrinter(const DevPrinter &printer);
    // Queues a job and tells listeners (a push service) about it.
    int queueJob(int printerId, const QString &escpos, const QString &purpose = QStringLiteral("receipt"));

    std::map<int, DevPrinter> printers;
    // The "poll" object sent with printers and pull answers; null leaves it out.
    nlohmann::ordered_json poll = {{"interval_seconds", 120}, {"interval_seconds_no_push", 20}};
    PairingCodes pairingCodes;
    DeviceRegistry devices;
    JobQueue jobs;
    FaultInjection faults;
    // The whole server away for a while (503s, push refused), state kept.
    Outage outage;

    // Whom every device belongs to, as the session shows it.
    QString userName = QStringLiteral("Dev Owner");
    QString profileName = QStringLiteral("Front counter");

    // Where a push service plugs in: the "realtime" object of a device's session, or nullopt for none.
    std::function<std::optional<nlohmann::ordered_json>(const DeviceRecord &)> realtimeFor;
    // The push service that signs channel subscriptions and takes the realtime admin calls; not owned.
    RealtimeService *realtime = nullptr;

Q_SIGNALS:
    void jobQueued(int jobId, int printerId);

private:
    std::shared_ptr<Scheduler> scheduler_;
    std::function<void(const QString &)> log_;
};
