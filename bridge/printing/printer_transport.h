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

// Delivers one job's bytes to one printer. `LanPrinterService` does it over raw TCP.
class PrinterTransport {
public:
    virtual ~PrinterTransport() = default;
    // Fails with PrinterUnreachable when the connection cannot be opened; any other failure is the write's own.
    virtual QCoro::Task<> send(QByteArray bytes) = 0;
};

// Makes the transport for a printer address, bound to a local source address when one is given.
using PrinterFactory = std::function<std::shared_ptr<PrinterTransport>(
    const QString &host, const std::optional<QHostAddress> &sourceAddress)>;
