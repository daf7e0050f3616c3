#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/models/bridge_printer.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QList>

#include <memory>

// Finds out which printers this computer can reach and from which local address. `ReachabilityProbe`
// does it by TCP; a probe never fails because of a printer and never writes a byte to one.
class PrinterProbe {
public:
    virtual ~PrinterProbe() = default;

    // The same printers in the same order, each with `reachable` and `sourceAddress` set.
    virtual QCoro::Task<QList<BridgePrinter>> probe(QList<BridgePrinter> printers) = 0;
    // A copy with another connect time-out.
    virtual std::shared_ptr<PrinterProbe> withTimeout(Duration timeout) const = 0;

    // As a route: reachable without binding to a local address.
    static QHostAddress unbound() { return QHostAddress(QHostAddress::AnyIPv4); }
};
