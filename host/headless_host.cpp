/*
 * Drives the bridge engine and mirrors its log and status to standard output. A runtime listener
 * prints log lines, and the status callback calls the same printer first, so lines logged before a
 * change appear above it. The result is 1 when unpaired and -1 when the process should stay alive.
 */
#include "headless_host.h"

#include "bridge/main.h"
#include "bridge/services/bridge_runtime.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void printLine(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

QCoro::Task<int> runHeadless(BridgeRuntime &runtime)
{
    // The log changes without notifications of its own; print what is new whenever the runtime notifies.
    auto printed = std::make_shared<qsizetype>(0);
    auto printNewLines = [&runtime, printed] {
        const QStringList log = runtime.log();
        // The newest line is at index 0. With 3 printed and 5 in the log, fresh is 2 and indexes 1
        // and 0 are printed, oldest first.
        const qsizetype fresh = std::min(log.size(), std::max<qsizetype>(0, log.size() - *printed));
        for (qsizetype i = fresh - 1; i >= 0; --i)
            printLine(log.at(i));
        *printed = log.size();
    };
    runtime.addListener(printNewLines);

    auto lastStatus = std::make_shared<std::optional<BridgeStatus>>();
    const bool paired = co_await bridgeMain(runtime, [lastStatus, printNewLines](BridgeStatus status) {
        if (*lastStatus == status)
            return;
        *lastStatus = status;
        printNewLines();
        printLine(QStringLiteral("Status: ") + statusLabel(status));
    });
    if (!paired) {
        printLine(QStringLiteral("This device is not paired yet. Pair it with: quillbeam_bridge pair --server URL CODE"));
        co_return 1;
    }
    co_return -1; // keep running
}
