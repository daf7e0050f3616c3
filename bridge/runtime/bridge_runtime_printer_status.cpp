// Printer status before a job: a printer out of paper or with its cover open would drop the ticket or
// print it whenever the fault is cleared, so nobody would know whether to print it again. The job fails
// instead, with the reason, for every device alike.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"

using namespace std::chrono_literals;

namespace {

// An error a printer recovers from by itself (a cutter that frees itself, a head that has cooled) is over
// a moment later: the printer is asked once more before the job fails.
constexpr Duration errorRecheckPause = 1s;

// Jobs name their printer by id; one without an id is known by its address only.
QString statusKeyFor(std::optional<qint64> printerId, const QString &address)
{
    return printerId ? QStringLiteral("id:%1").arg(*printerId) : QStringLiteral("address:") + address;
}

} // namespace

std::optional<PrinterStatus> BridgeRuntime::lastPrinterStatus(qint64 printerId) const
{
    return printerStatuses_.last(statusKeyFor(printerId, QString()));
}

QString BridgeRuntime::_printerName(std::optional<qint64> printerId, const QString &address) const
{
    for (const BridgePrinter &printer : printers) {
        const bool matches = printerId ? printer.id == *printerId : printer.ip == address;
        if (matches && !printer.name.trimmed().isEmpty())
            return printer.name.trimmed();
    }
    return QStringLiteral("The printer at ") + address;
}

QCoro::Task<BridgeRuntime::PrinterCheck> BridgeRuntime::_printerFault(std::optional<qint64> printerId, QString address,
                                                                      std::optional<QHostAddress> source)
{
    const WorkGuard hold(this);
    const std::shared_ptr<PrinterStatusReader> reader = statusReader;
    const QString key = statusKeyFor(printerId, address);
    if (!reader || !printerStatuses_.shouldAsk(key, scheduler->monotonicNow()))
        co_return PrinterCheck(std::nullopt, false);

    StatusReading reading = co_await reader->read(address, source);
    lastConnectionEnded_.insert(address, scheduler->monotonicNow());
    if (reading.outcome == StatusReading::Outcome::answered &&
        reading.status->condition == PrinterStatus::Condition::error) {
        co_await scheduler->sleep(errorRecheckPause);
        StatusReading again = co_await reader->read(address, source);
        lastConnectionEnded_.insert(address, scheduler->monotonicNow());
        // Only a second answer decides; without one the ticket goes, as it does to a printer that is silent.
        if (again.outcome != StatusReading::Outcome::answered)
            co_return PrinterCheck(std::nullopt, true);
        reading = again;
    }
    const QString name = _printerName(printerId, address);
    switch (reading.outcome) {
    case StatusReading::Outcome::notConnected:
        // Whether the printer can be reached at all is for the job's own connection to find out.
        co_return PrinterCheck(std::nullopt, true);
    case StatusReading::Outcome::noAnswer:
    case StatusReading::Outcome::malformed:
        if (printerStatuses_.notAnswered(key, scheduler->monotonicNow())) {
            debugPrint(
                QStringLiteral("[bridge] %1 does not answer status requests; not asking again for %2 minutes")
                    .arg(name)
                    .arg(std::chrono::duration_cast<std::chrono::minutes>(PrinterStatusCache::restAfterNonAnswers)
                             .count()));
        }
        co_return PrinterCheck(std::nullopt, true);
    case StatusReading::Outcome::answered:
        break;
    }

    const PrinterStatus said = *reading.status;
    const std::optional<PrinterStatus> before = printerStatuses_.last(key);
    printerStatuses_.answered(key, said, scheduler->monotonicNow());
    if (before != said)
        notifyListeners();
    if (said.condition == PrinterStatus::Condition::paperNearEnd &&
        printerStatuses_.takeNearEndWarning(key, scheduler->monotonicNow())) {
        _addLog(name + QStringLiteral(": paper near end. Replace the roll soon."));
    }
    if (said.allowsPrinting())
        co_return PrinterCheck(std::nullopt, true);
    co_return PrinterCheck(name + QStringLiteral(": ") + said.faultText(), true);
}

QCoro::Task<> BridgeRuntime::askPrinterStatuses()
{
    const WorkGuard hold(this);
    const std::shared_ptr<PrinterStatusReader> reader = statusReader;
    if (!reader)
        co_return;
    bool changed = false;
    for (const BridgePrinter &printer : QList<BridgePrinter>(printers)) {
        if (!printer.reachable || !printer.isNetworked())
            continue;
        const QString address = printer.ip->trimmed();
        const std::optional<QHostAddress> source = _routeFor(printer.id, address);
        const StatusReading reading = co_await reader->read(address, source);
        const QString key = statusKeyFor(printer.id, address);
        if (reading.outcome == StatusReading::Outcome::answered) {
            changed = changed || printerStatuses_.last(key) != reading.status;
            printerStatuses_.answered(key, *reading.status, scheduler->monotonicNow());
        } else if (reading.outcome != StatusReading::Outcome::notConnected) {
            printerStatuses_.notAnswered(key, scheduler->monotonicNow());
        }
    }
    if (changed)
        notifyListeners();
}
