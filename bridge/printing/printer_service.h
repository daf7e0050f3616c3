#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/printing/printer_transport.h"

#include <QTcpSocket>

#include <chrono>

// Delivers one job to a LAN printer's raw printing port: one TCP connection per job that carries exactly
// the job's bytes. A job counts as sent once the printer has taken it: after the last byte the bridge closes
// its sending side and waits for the printer to close, as print spoolers do.
class LanPrinterService final : public PrinterTransport {
public:
    LanPrinterService(QString host, quint16 port = defaultPort,
                      std::optional<QHostAddress> sourceAddress = std::nullopt,
                      std::shared_ptr<Scheduler> scheduler = Scheduler::system());

    // Fails with PrinterUnreachable when the connection cannot be opened within `connectTimeout`, and with
    // a std::runtime_error carrying the error's text when writing fails after connecting, when the printer
    // resets the connection before closing it, and when it stops taking the job.
    using PrinterTransport::send;
    QCoro::Task<> send(QByteArray bytes, BeforeFirstByte beforeFirstByte) override;

    const QString host;
    const quint16 port;
    const std::optional<QHostAddress> sourceAddress; // none: the operating system picks the local address

    static constexpr quint16 defaultPort = 9100;
    static constexpr Duration connectTimeout = std::chrono::seconds(5);
    // A write that makes no progress for this long fails (the job is reported failed, not handed back).
    static constexpr Duration writeStallLimit = std::chrono::seconds(30);
    // After the last byte: how often to look whether a printer that does not close its side has
    // acknowledged every byte. Short, as it adds to every job of such a printer.
    static constexpr Duration closeWait = std::chrono::seconds(1);

private:
    std::shared_ptr<Scheduler> scheduler_;
};

// The runtime's printer factory: a LanPrinterService on port 9100 for each job.
PrinterFactory makeLanPrinterFactory(std::shared_ptr<Scheduler> scheduler = Scheduler::system());

// Opens `socket` to host:port within `timeout` on the scheduler's clock, with its local end bound to
// `source` first when one is given (the any-address means no binding). Fails with a std::runtime_error
// carrying the socket's error text, or with TimeoutError after aborting the attempt. The reachability
// probe opens its connections the same way.
QCoro::Task<> openTcpConnection(QTcpSocket &socket, QString host, quint16 port, std::optional<QHostAddress> source,
                                Duration timeout, std::shared_ptr<Scheduler> scheduler);
