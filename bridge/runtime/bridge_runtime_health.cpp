// The health report: what the shop owner reads to know whether this device can print.
#include "bridge_runtime.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// A row for what a printer said about itself when last asked.
ServiceHealth printerStatusRow(const BridgePrinter &printer, const PrinterStatus &status)
{
    // A name made only of spaces counts as no name, so a printer with id 7 is then titled "Printer
    // 7" and its row never has a blank title.
    const QString title =
        printer.name.trimmed().isEmpty() ? QStringLiteral("Printer %1").arg(printer.id) : printer.name.trimmed();
    // The two conditions that still let tickets print return their own row here. The four that
    // stop printing break out and share the fault row built after the switch.
    switch (status.condition) {
    case PrinterStatus::Condition::ready:
        return {title, HealthLevel::good, QStringLiteral("Ready.")};
    case PrinterStatus::Condition::paperNearEnd:
        return {title, HealthLevel::warning, QStringLiteral("Paper near end. Replace the roll soon.")};
    case PrinterStatus::Condition::paperEnd:
    case PrinterStatus::Condition::coverOpen:
    case PrinterStatus::Condition::offline:
    case PrinterStatus::Condition::error:
        break;
    }
    QString fault = status.faultText();
    fault[0] = fault[0].toUpper();
    return {title, HealthLevel::down, fault + QStringLiteral(". Its tickets fail until this is fixed.")};
}

} // namespace

// Rows come in a fixed order: printing, network, live connection, the printers that have a status,
// then server and outcomes if there is something to tell. Without a session the list holds a
// single pairing row, because the other rows mean nothing until the device is paired.
QList<ServiceHealth> BridgeRuntime::health() const
{
    // This has to be tested before the plain missing session below, or a credential that could not
    // be read would be reported as "Not paired" and send the owner to pair again. It also needs an
    // error, since that text is the whole detail of the row.
    if (!session && credentialUnreadable_ && lastError) {
        // Paired as far as anyone knows: the keyring just did not answer yet.
        return {{QStringLiteral("Pairing"), HealthLevel::warning, *lastError}};
    }
    if (!session) {
        return {{QStringLiteral("Pairing"), HealthLevel::down,
                 QStringLiteral("Not paired. Connect this device from the web app.")}};
    }

    const auto serviceable = std::count_if(printers.begin(), printers.end(),
                                           [](const BridgePrinter &printer) { return printer.isServiceable(); });
    const auto total = printers.size();
    const bool networked = std::any_of(printers.begin(), printers.end(),
                                       [](const BridgePrinter &printer) { return printer.isNetworked(); });
    // One snapshot serves both the printing and the network row, so the two cannot contradict each
    // other within a report.
    const NetworkSnapshot network = monitor->current();

    QList<ServiceHealth> rows;

    ServiceHealth printing{QStringLiteral("Printing"), HealthLevel::good, {}};
    // Having no printers at all is unfinished setup, so it is a warning; having some but reaching
    // none is down.
    if (serviceable == 0 && total == 0) {
        printing.level = HealthLevel::warning;
        printing.detail = QStringLiteral("No printers are set up for this business yet.");
    } else if (serviceable == 0) {
        printing.level = HealthLevel::down;
        // The broadest cause is tested first: with no address the WiFi advice would mislead. The
        // mobile data text needs at least one networked printer, as joining a WiFi would not help
        // the others.
        if (network.addresses().isEmpty())
            printing.detail = QStringLiteral("This device is offline, so no printer can be reached.");
        else if (networked && !network.hasLocalNetwork())
            printing.detail = QStringLiteral("This device is on mobile data only. Join the WiFi the printer is on.");
        else
            printing.detail =
                QStringLiteral("No printer answered on this network. Check the printer is on and on the same WiFi.");
    } else {
        // The level stays good as soon as one printer is serviceable: 1 of 3 still reads as good,
        // and only the numbers show the gap.
        printing.detail =
            QStringLiteral("%1 of %2 printers reachable from here.").arg(serviceable).arg(total) + _checkedSuffix();
    }
    rows.append(printing);

    if (!network.addresses().isEmpty()) {
        rows.append({QStringLiteral("Network"), HealthLevel::good,
                     QStringLiteral("On ") + network.transports().join(QStringLiteral(", ")) +
                         QStringLiteral(". Printers are re-checked automatically whenever this changes.")});
    } else {
        rows.append({QStringLiteral("Network"), HealthLevel::down,
                     QStringLiteral("No network. The bridge will recover on its own when one returns.")});
    }

    if (pushConnected) {
        rows.append({QStringLiteral("Live connection"), HealthLevel::good,
                     QStringLiteral("Connected. Print jobs arrive instantly.")});
    } else {
        rows.append({QStringLiteral("Live connection"), HealthLevel::warning,
                     QStringLiteral("Live connection is down, so print jobs may be up to 20 seconds late.")});
    }

    for (const BridgePrinter &printer : printers) {
        // A printer with no status on record gets no row, rather than a guessed one.
        if (const std::optional<PrinterStatus> said = lastPrinterStatus(printer.id))
            rows.append(printerStatusRow(printer, *said));
    }

    if (lastError)
        rows.append({QStringLiteral("Server"), HealthLevel::down, *lastError});
    // At most one outcomes row is shown, the most serious first: outcomes that cannot be saved
    // hide a pause in claiming, which hides a slow disk, which hides a plain backlog.
    if (const std::optional<QString> notSaved = outbox->notSavedReason()) {
        rows.append({QStringLiteral("Outcomes"), HealthLevel::down, *notSaved});
    } else if (_claimingPaused()) {
        rows.append({QStringLiteral("Outcomes"), HealthLevel::down,
                     QStringLiteral("Outcomes are waiting for the server: %1 job outcomes have not been answered for "
                                    "over 2 minutes, so no new jobs are taken until it answers.")
                         .arg(outcomesWaiting())});
    } else if (slowPrintingFlush_) {
        rows.append({QStringLiteral("Outcomes"), HealthLevel::warning,
                     QStringLiteral("The disk was too slow to save that a job was printing (over 2 seconds): the job "
                                    "was handed back unprinted.")});
    } else if (const int owed = outcomesWaiting(); owed > 0) {
        QString detail = QStringLiteral("%1 job outcomes are waiting to reach the server.").arg(owed);
        // A dropped outcome is mentioned only in this backlog row, so it goes unsaid once nothing
        // is owed or while a more serious row takes its place.
        if (const std::optional<qint64> dropped = outbox->lastDroppedJob())
            detail += QStringLiteral(" Too many were waiting: the outcome of job %1 was dropped.").arg(*dropped);
        rows.append({QStringLiteral("Outcomes"), HealthLevel::warning, detail});
    }
    return rows;
}

// The text starts with a space because it is appended to a finished sentence, and it is empty when
// no age is known.
QString BridgeRuntime::_checkedSuffix() const
{
    const std::optional<Duration> age = reachabilityAge();
    if (!age)
        return {};
    if (*age < 30s)
        return QStringLiteral(" Checked just now.");
    if (*age < 120s)
        return QStringLiteral(" Checked a minute ago.");
    // The cast drops the seconds, so 179 s reads as 2 minutes; since shorter ages returned above,
    // the number is at least 2.
    return QStringLiteral(" Checked %1 minutes ago.")
        .arg(std::chrono::duration_cast<std::chrono::minutes>(*age).count());
}

QCoro::Task<> BridgeRuntime::checkOnce(const QString &serverUrl, const QString &token)
{
    // The client is set and the monitor started before the refresh, which is awaited last, so the
    // report can be read once this task completes.
    api = apiFactory(serverUrl, token);
    co_await monitor->start();
    co_await refresh();
}

QCoro::Task<> BridgeRuntime::endCheck()
{
    if (api)
        api->close();
    co_await monitor->dispose();
}
