// Start to idle: from the moment `quillbeam_bridge run --headless` is started to the line "Status: Idle"
// on its standard output, with the bridge paired against the reference server in this process and one
// answering printer (an emulator at 127.0.83.1:9100). The first run warms the page cache and is reported
// on its own.
//
//   bench_start_to_idle [--runs 20] [--verbose]
// --verbose shows the last run's output with the moment each line arrived.

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"

#include <QCoreApplication>

#include <cstdio>

using namespace bench;
using namespace std::chrono_literals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = intOption(app.arguments(), QStringLiteral("--runs"), 20);
    constexpr double goalMs = 300;

    printHeading(QStringLiteral("Start to idle: quillbeam_bridge run --headless until \"Status: Idle\""));
    BusinessSide business(QHostAddress(QStringLiteral("127.0.83.1")));
    if (!business.start())
        return 1;
    BridgeProcess bridge;
    if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()))
        return 1;
    printInfo(QStringLiteral("bridge"), bridgeExecutable());
    printInfo(QStringLiteral("runs (after one warm-up run)"), QString::number(runs));

    std::vector<double> times;
    std::optional<double> cold;
    for (int run = 0; run <= runs; ++run) {
        if (!bridge.startHeadless())
            return 1;
        const std::optional<double> idle = bridge.waitForLine(QStringLiteral("Status: Idle"), 30s);
        if (!idle) {
            std::fprintf(stderr, "The bridge did not turn idle within 30 s. Its output:\n%s\nDebug output in %s\n",
                         qPrintable(bridge.output()), qPrintable(bridge.debugLogPath()));
            return 1;
        }
        if (run == 0)
            cold = *idle;
        else
            times.push_back(*idle);
        bridge.stop();
    }
    if (app.arguments().contains(QStringLiteral("--verbose")))
        std::printf("  The last run's output:\n%s", qPrintable(bridge.output()));

    const Summary s = summarise(times);
    printInfo(QStringLiteral("warm-up run"), millis(*cold));
    printInfo(QStringLiteral("min"), millis(s.min));
    printFigure(QStringLiteral("median"), millis(s.median), QStringLiteral("≤ 300 ms"), s.median <= goalMs);
    printFigure(QStringLiteral("max"), millis(s.max), QStringLiteral("≤ 300 ms"), s.max <= goalMs);
    return 0;
}
