/*
 * Builds the JSON answer to a status request by reading the runtime's current state, without
 * probing or asking a printer anything. With a null runtime the caller's `StatusWithoutRuntime`
 * supplies status and label, and the other runtime fields become null, false or empty lists. Every
 * key is written in either case, and the ordered JSON type keeps them in insertion order, so
 * statements here also fix the layout.
 */
#include "status_report.h"

#include "bridge/runtime/bridge_runtime.h"

#include <QCoreApplication>

namespace {

// A default-constructed JSON value is null, which is how an empty text is reported.
nlohmann::ordered_json textOrNull(const QString &text)
{
    return text.isEmpty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text.toStdString());
}

nlohmann::ordered_json printerStatusText(const std::optional<PrinterStatus> &status)
{
    return status ? textOrNull(status->label()) : nlohmann::ordered_json();
}

} // namespace

nlohmann::ordered_json statusReport(const BridgeRuntime *runtime, const QString &bridgeKind,
                                    const StatusWithoutRuntime &withoutRuntime)
{
    const BridgeStatus status = runtime ? runtime->currentStatus() : withoutRuntime.status;
    // The condition is `runtime || label.isEmpty()`: a custom label counts only when there is no
    // runtime and the label has text.
    const QString label = runtime || withoutRuntime.label.isEmpty() ? statusLabel(status) : withoutRuntime.label;
    // "status" is the enumerator's bare name: "BridgeStatus.idle" split at the dot gives section
    // 1, "idle".
    nlohmann::ordered_json report = {
        {"version", 1},
        {"bridge", bridgeKind.toStdString()},
        {"pid", QCoreApplication::applicationPid()},
        {"status", toString(status).section(QLatin1Char('.'), 1).toStdString()},
        {"status_label", label.toStdString()},
        {"running", runtime && runtime->isRunning()},
    };
    const std::optional<BridgeSession> session = runtime ? runtime->currentSession() : std::optional<BridgeSession>();
    report["device"] = textOrNull(session ? session->deviceName : QString());
    report["business"] = textOrNull(session ? session->profileName : QString());
    report["user"] = textOrNull(session ? session->userName : QString());
    report["server"] = textOrNull(runtime ? runtime->currentServerUrl() : QString());
    report["push_connected"] = runtime && runtime->isPushConnected();
    report["last_error"] = textOrNull(runtime ? runtime->lastErrorMessage().value_or(QString()) : QString());

    // Made an array explicitly, so a report without printers shows an empty list and not null.
    nlohmann::ordered_json printers = nlohmann::ordered_json::array();
    if (runtime) {
        for (const BridgePrinter &printer : runtime->knownPrinters()) {
            // Pairs that each begin with a string become a JSON object. "reachable" comes from the
            // runtime's id list, not from the printer's own flag.
            printers.push_back({
                {"id", printer.id},
                {"name", printer.name.toStdString()},
                {"address", textOrNull(printer.ip.value_or(QString()).trimmed())},
                {"reachable", runtime->reachablePrinterIds().contains(printer.id)},
                {"status", printerStatusText(runtime->lastPrinterStatus(printer.id))},
            });
        }
    }
    report["printers"] = std::move(printers);

    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    if (runtime) {
        // `mid` copes with a shorter log: 4 lines give 4, 23 give the first 10.
        for (const QString &line : runtime->log().mid(0, statusReportLogLines))
            log.push_back(line.toStdString());
    }
    report["log"] = std::move(log);
    // What the health row says about the outcomes owed to the server (waiting, not saved), or null.
    QString outcomes;
    // The row is found by its title text, so renaming it in the health report would turn
    // "outcomes" into null here.
    if (runtime) {
        for (const ServiceHealth &row : runtime->health()) {
            if (row.title == QStringLiteral("Outcomes"))
                outcomes = row.detail;
        }
    }
    report["outcomes"] = textOrNull(outcomes);
    return report;
}
