/*
 * Runs one check from the command line: the stored pairing is read first, and a missing or
 * unreadable one ends the run with 1 before a runtime is made. Otherwise a local BridgeRuntime
 * checks the server, then asks the printers for their status, and the report is printed from what
 * it holds afterwards. The exit code depends on the printers alone, so a server error or waiting
 * outcomes are printed without changing it.
 */
#include "check_command.h"

#include "headless_service.h"
#include "stored_pairing.h"

#include "bridge/runtime/bridge_runtime.h"

#include <algorithm>

namespace {

// Marks are padded to six characters, so "[ok]" carries two spaces and the row titles line up.
QString levelMark(HealthLevel level)
{
    switch (level) {
    case HealthLevel::good:
        return QStringLiteral("[ok]  ");
    case HealthLevel::warning:
        return QStringLiteral("[warn]");
    case HealthLevel::down:
        return QStringLiteral("[down]");
    case HealthLevel::neutral:
        return QStringLiteral("[info]");
    }
    return {};
}

} // namespace

QCoro::Task<int> checkCommand()
{
    const StoredPairing stored = co_await readStoredPairing();
    if (stored.unreadable) {
        // A locked keyring is not "not paired": say what happened rather than hang or mislead.
        printError(QStringLiteral("Could not read the device credential (%1); unlock the keyring and try again.")
                       .arg(*stored.unreadable));
        co_return 1;
    }
    const QString &serverUrl = stored.serverUrl;
    const QString &token = stored.token;
    if (serverUrl.isEmpty() || token.isEmpty()) {
        printError(QStringLiteral("This device is not paired yet."));
        co_return 1;
    }

    BridgeRuntime runtime(defaultRuntimeCollaborators());
    co_await runtime.checkOnce(serverUrl, token);
    co_await runtime.askPrinterStatuses();

    for (const ServiceHealth &row : runtime.health()) {
        // Skipped by exact title, because the count is printed in its own line further down; a
        // renamed row would show up twice.
        if (row.title != QStringLiteral("Outcomes"))
            printLine(levelMark(row.level) + QLatin1Char(' ') + row.title + QStringLiteral(": ") + row.detail);
    }
    // The health rows name the printers that answered; the others are listed too, so none goes unmentioned.
    for (const BridgePrinter &printer : runtime.knownPrinters()) {
        if (runtime.lastPrinterStatus(printer.id))
            continue;
        // The missing address is tested first, so such a printer is never reported as unreachable.
        const QString why = !printer.isNetworked() ? QStringLiteral("no address, so its status cannot be asked.")
                            : !printer.reachable
                                ? QStringLiteral("not reachable from here.")
                                : QStringLiteral("status unknown (it did not answer a status request).");
        printLine(levelMark(HealthLevel::neutral) + QLatin1Char(' ') + printer.name + QStringLiteral(": ") + why);
    }
    if (!runtime.currentSession() && runtime.lastErrorMessage())
        printLine(levelMark(HealthLevel::down) + QStringLiteral(" Server: ") + *runtime.lastErrorMessage());
    // Read from the outbox file: only the running bridge sends it.
    const int owed = runtime.outcomesWaiting();
    // With 2 waiting this prints "[warn] Outcomes: 2 waiting to reach the server."
    printLine(levelMark(owed > 0 ? HealthLevel::warning : HealthLevel::good) +
              QStringLiteral(" Outcomes: %1 waiting to reach the server.").arg(owed));

    const QList<BridgePrinter> &printers = runtime.knownPrinters();
    // Taken before endCheck(), while the list is as reported; an empty list gives false, hence
    // exit code 1.
    const bool serviceable = std::any_of(printers.begin(), printers.end(),
                                         [](const BridgePrinter &printer) { return printer.isServiceable(); });
    co_await runtime.endCheck();
    co_return serviceable ? 0 : 1;
}
