#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// A connection to the printer could not be opened: the job goes back to the server for another device.
class PrinterUnreachable : public std::runtime_error {
public:
    PrinterUnreachable(QString host, QString cause);
    QString host;
    QString cause;
};

// The job was stopped before its first byte went out: nothing reached the printer.
class JobNotStarted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Awaited once the printer connection is open and before the first byte goes out; false stops the job
// with nothing sent (JobNotStarted). What it waits for runs while the connection opens.
using BeforeFirstByte = std::function<QCoro::Task<bool>()>;

// Delivers one job's bytes to one printer. `LanPrinterService` does it over raw TCP.
class PrinterTransport {
public:
    virtual ~PrinterTransport() = default;
    QCoro::Task<> send(QByteArray bytes) { return send(std::move(bytes), BeforeFirstByte()); }
    // Fails with PrinterUnreachable when the connection cannot be opened, with JobNotStarted when
    // `beforeFirstByte` says no; any other failure is the write's own.
    virtual QCoro::Task<> send(QByteArray bytes, BeforeFirstByte beforeFirstByte) = 0;
};

// Makes the transport for a printer address, bound to a local source address when one is given.
using PrinterFactory = std::function<std::shared_ptr<PrinterTransport>(
    const QString &host, const std::optional<QHostAddress> &sourceAddress)>;
