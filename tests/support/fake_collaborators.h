#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/network/network_watcher.h"
#include "bridge/printing/printer_probe.h"
#include "bridge/printing/printer_transport.h"
#include "bridge/server/push_client.h"

#include <QHash>

// A network that changes only when the test says so.
class FakeNetworkWatcher final : public NetworkWatcher {
public:
    explicit FakeNetworkWatcher(NetworkSnapshot initial = NetworkSnapshot({QStringLiteral("wifi")},
                                                                          {QStringLiteral("192.168.1.20")}))
        : snapshot_(std::move(initial))
    {}

    NetworkSnapshot current() const override { return snapshot_; }
    QCoro::Task<> start() override
    {
        ++starts;
        co_return;
    }
    QCoro::Task<NetworkSnapshot> refresh() override
    {
        ++refreshes;
        co_return snapshot_;
    }
    QCoro::Task<> dispose() override
    {
        disposed = true;
        co_return;
    }
    QCoro::Task<QStringList> localIPv4Addresses() override { co_return snapshot_.addresses(); }

    // Moves to another network and announces it, as the monitor does after its debounce.
    void moveTo(const NetworkSnapshot &next)
    {
        snapshot_ = next;
        Q_EMIT changed(next);
    }

    int starts = 0;
    int refreshes = 0;
    bool disposed = false;

private:
    NetworkSnapshot snapshot_;
};

// Answers from a table of printer ids: reachable ones answer from the given source address.
class FakePrinterProbe final : public PrinterProbe {
public:
    explicit FakePrinterProbe(std::shared_ptr<Scheduler> scheduler, Duration duration_ = Duration(0))
        : duration(duration_), scheduler_(std::move(scheduler))
    {}

    QCoro::Task<QList<BridgePrinter>> probe(QList<BridgePrinter> printers) override
    {
        ++probes;
        if (duration.count() > 0)
            co_await scheduler_->sleep(duration);
        QList<BridgePrinter> result;
        for (const BridgePrinter &printer : printers) {
            if (!printer.isNetworked())
                result.append(printer);
            else if (routes.contains(printer.id))
                result.append(printer.copyWith(true, false, routes.value(printer.id)));
            else
                result.append(printer.copyWith(false, true));
        }
        co_return result;
    }

    // The same fake, so a test sees every probe whatever time-out was asked for.
    std::shared_ptr<PrinterProbe> withTimeout(Duration timeout) const override
    {
        requestedTimeouts.push_back(timeout);
        return self_.lock();
    }

    static std::shared_ptr<FakePrinterProbe> make(std::shared_ptr<Scheduler> scheduler, Duration duration = Duration(0))
    {
        auto probe = std::make_shared<FakePrinterProbe>(std::move(scheduler), duration);
        probe->self_ = probe;
        return probe;
    }

    QHash<qint64, QHostAddress> routes;
    int probes = 0;
    mutable std::vector<Duration> requestedTimeouts;
    Duration duration; // of virtual time per probe

private:
    std::shared_ptr<Scheduler> scheduler_;
    std::weak_ptr<FakePrinterProbe> self_;
};

// Records what would have gone to each printer; takes `duration` of virtual time per job. `connecting`,
// when set, is called as the connection would open and may throw (PrinterUnreachable, say).
class FakePrinterTransport final : public PrinterTransport {
public:
    struct Delivery {
        QString host;
        std::optional<QHostAddress> source;
        QByteArray bytes;
        Instant at{}; // virtual time the last byte went out
    };

    FakePrinterTransport(std::shared_ptr<Scheduler> scheduler, QString host, std::optional<QHostAddress> source,
                         std::vector<Delivery> &deliveries, Duration duration,
                         std::function<void(const QString &)> connecting = {})
        : scheduler_(std::move(scheduler)), host_(std::move(host)), source_(std::move(source)), deliveries_(deliveries),
          duration_(duration), connecting_(std::move(connecting))
    {}

    using PrinterTransport::send;
    QCoro::Task<> send(QByteArray bytes, BeforeFirstByte beforeFirstByte) override
    {
        if (connecting_)
            connecting_(host_);
        if (duration_.count() > 0)
            co_await scheduler_->sleep(duration_);
        if (beforeFirstByte) {
            // Awaited on a statement of its own: g++ 12 mishandles co_await inside && and ||.
            const bool go = co_await beforeFirstByte();
            if (!go)
                throw JobNotStarted("stopped before the first byte");
        }
        deliveries_.push_back({host_, source_, bytes, scheduler_->monotonicNow()});
    }

private:
    std::shared_ptr<Scheduler> scheduler_;
    QString host_;
    std::optional<QHostAddress> source_;
    std::vector<Delivery> &deliveries_;
    Duration duration_;
    std::function<void(const QString &)> connecting_;
};

// A live connection the test raises and drops by hand.
class FakePushClient final : public PushClient {
public:
    QCoro::Task<bool> connect(QString token, RealtimeConfig realtime, ConnectionChange onConnectionChange,
                              EventHandler onEvent) override
    {
        connectedWith = token;
        config = realtime;
        onChange_ = std::move(onConnectionChange);
        onEvent_ = std::move(onEvent);
        co_return comesUp;
    }

    QCoro::Task<> disconnect() override
    {
        ++disconnects;
        co_return;
    }

    void goesUp() { onChange_(true); }
    void goesDown() { onChange_(false); }
    void announce(RealtimePurpose purpose) { onEvent_(purpose, QStringLiteral("{}")); }

    bool comesUp = true;
    QString connectedWith;
    RealtimeConfig config;
    int disconnects = 0;

private:
    ConnectionChange onChange_;
    EventHandler onEvent_;
};
