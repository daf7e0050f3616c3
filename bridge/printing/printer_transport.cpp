/*
 * Composes the error text for an unreachable printer.
 */
#include "printer_transport.h"

// The base is built first, so the text reads both strings before they are moved.
PrinterUnreachable::PrinterUnreachable(QString host_, QString cause_)
    : std::runtime_error(QStringLiteral("Could not reach the printer at %1 (%2)").arg(host_, cause_).toStdString()),
      host(std::move(host_)), cause(std::move(cause_))
{}
