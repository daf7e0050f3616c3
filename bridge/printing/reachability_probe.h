#pragma once

#include "bridge/printing/printer_probe.h"

#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// Finds each printer's route by trying TCP connections to its raw printing port: first from the local
// addresses in the printer's /24 and without binding at the same time, then from every other private
// local address. A connection that opens is closed at once; no byte is ever written.
class ReachabilityProbe final : public PrinterProbe {
public:
    // A local address to bind to, or none for letting the operating system choose.
    using Candidate = std::optional<QHostAddress>;
    // One connection attempt: whether a connection to the host opened within the time-out.
    using ConnectionAttempt = std::function<QCoro::Task<bool>(QString host, Candidate source, Duration timeout)>;
    using AddressSource = std::function<QCoro::Task<QStringList>()>;

    // Without `connect`, attempts open real TCP connections to `port`; without `localAddresses`, they come
    // from the network monitor's listing.
    explicit ReachabilityProbe(Duration timeout = defaultTimeout, quint16 port = defaultPort,
                               std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                               ConnectionAttempt connect = {}, AddressSource localAddresses = {});

    QCoro::Task<QList<BridgePrinter>> probe(QList<BridgePrinter> printers) override;
    std::shared_ptr<PrinterProbe> withTimeout(Duration timeout) const override;

    // The local address to print from, `unbound()`, or none when nothing answered.
    QCoro::Task<std::optional<QHostAddress>> findRoute(QString host, QStringList localAddresses) const;

    const Duration timeout;
    const quint16 port;

    static constexpr Duration defaultTimeout = std::chrono::milliseconds(900);
    static constexpr quint16 defaultPort = 9100;

private:
    struct Waves {
        QList<Candidate> first;
        QList<Candidate> second;
    };

    Waves _waves(const QString &host, const QStringList &localAddresses) const;
    QCoro::Task<std::optional<QHostAddress>> _race(QString host, QList<Candidate> candidates) const;
    QCoro::Task<bool> _connects(const QString &host, const Candidate &source) const;
    static bool _sameSlash24(const QString &a, const QString &b);

    std::shared_ptr<Scheduler> scheduler_;
    ConnectionAttempt connect_;
    AddressSource localAddresses_;
};
