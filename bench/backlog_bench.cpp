// Backlog: how fast a paired headless bridge clears jobs that piled up.
// 1. After an outage: 200 jobs queued for two printers (emulators at 127.0.89.1 and .2) before the bridge
//    starts; the time from its "Status: Idle" until the server has every one as printed. Goal: ≤ 10 s.
// 2. A burst: 2,000 jobs queued at once for 40 printers (127.0.90.1 to .40) while the bridge idles with
//    push; the time until every one is printed, and how many were printed after 1 and 10 s. No goal but
//    the printers' pace: each printer takes a job as soon as it is sent.
// Either gives up after --limit-seconds and says how many were printed by then.
//
//   bench_backlog [--jobs 200] [--burst-jobs 2000] [--burst-printers 40] [--limit-seconds 60]

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"
#include "delivery_mode.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <memory>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr double kBacklogGoalSeconds = 10;

// The printers beyond the business side's own (its printer 1), listed with the server as 2, 3, …
std::vector<std::unique_ptr<PrinterEmulator>> addPrinters(BusinessSide &business, const QString &subnet, int count)
{
    std::vector<std::unique_ptr<PrinterEmulator>> printers;
    for (int id = 2; id <= count; ++id) {
        const QHostAddress address(subnet + QString::number(id));
        auto printer = std::make_unique<PrinterEmulator>();
        printer->setKeepReceived(false);
        if (!printer->listen(address, BusinessSide::printerPort)) {
            std::fprintf(stderr, "A printer could not listen on %s\n", qPrintable(address.toString()));
            return {};
        }
        DevPrinter listed;
        listed.id = id;
        listed.name = QStringLiteral("Bench printer %1").arg(id);
        listed.ip = address.toString();
        business.state().addPrinter(listed);
        printers.push_back(std::move(printer));
    }
    return printers;
}

void queueJobs(BusinessSide &business, int jobs, int printers, int firstNumber)
{
    for (int i = 0; i < jobs; ++i)
        business.state().queueJob(1 + i % printers, QString::fromLatin1(ticket(firstNumber + i).toBase64()));
}

// Waits until `jobs` are printed on the server or `limit` has passed; the seconds it took, if it did not
// run out, and how many were printed at each of `checkpoints` (seconds) on the way (-1: all were printed
// before it).
std::optional<double> awaitPrinted(BusinessSide &business, int jobs, std::chrono::seconds limit,
                                   const std::vector<double> &checkpoints, std::vector<int> &printedAt)
{
    QElapsedTimer clock;
    clock.start();
    printedAt.assign(checkpoints.size(), -1);
    const auto done = [&] {
        const int printed = business.state().jobs.count(JobState::printed);
        const double seconds = double(clock.elapsed()) / 1000.0;
        for (size_t i = 0; i < checkpoints.size(); ++i) {
            if (printedAt[i] < 0 && seconds >= checkpoints[i])
                printedAt[i] = printed;
        }
        return printed >= jobs;
    };
    if (!waitUntil(done, limit))
        return std::nullopt;
    return double(clock.nsecsElapsed()) / 1e9;
}

bool startBridge(BridgeProcess &bridge, BusinessSide &business)
{
    if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()) || !bridge.startHeadless())
        return false;
    if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
        std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
        return false;
    }
    return true;
}

bool runBacklog(int jobs, std::chrono::seconds limit)
{
    std::printf("  %d jobs queued for two printers before the bridge starts:\n", jobs);
    BusinessSide business(QHostAddress(QStringLiteral("127.0.89.1")));
    if (!business.start())
        return false;
    const auto others = addPrinters(business, QStringLiteral("127.0.89."), 2);
    if (others.empty())
        return false;
    BridgeProcess bridge;
    if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()))
        return false;
    queueJobs(business, jobs, 2, 1);
    if (!bridge.startHeadless())
        return false;
    // The clock starts at "Status: Idle": what comes before it is the start, measured by bench_start_to_idle.
    if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
        std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
        return false;
    }
    const int printedAtIdle = business.state().jobs.count(JobState::printed);
    std::vector<int> printedAt;
    const std::optional<double> seconds = awaitPrinted(business, jobs, limit, {1, 10}, printedAt);
    bridge.stop();
    printInfo(QStringLiteral("  printed by \"Status: Idle\""), QString::number(printedAtIdle));
    printInfo(QStringLiteral("  printed 1 s / 10 s after it"), QStringLiteral("%1 / %2")
                                                                   .arg(printedAt[0] < 0 ? jobs : printedAt[0])
                                                                   .arg(printedAt[1] < 0 ? jobs : printedAt[1]));
    if (seconds) {
        printFigure(QStringLiteral("  all %1 printed after \"Status: Idle\"").arg(jobs),
                    QStringLiteral("%1 s").arg(*seconds, 0, 'f', 2),
                    QStringLiteral("≤ %1 s").arg(kBacklogGoalSeconds, 0, 'f', 0), *seconds <= kBacklogGoalSeconds);
    } else {
        printFigure(QStringLiteral("  all %1 printed after \"Status: Idle\"").arg(jobs),
                    QStringLiteral("%1 left after %2 s")
                        .arg(jobs - business.state().jobs.count(JobState::printed))
                        .arg(limit.count()),
                    QStringLiteral("≤ %1 s").arg(kBacklogGoalSeconds, 0, 'f', 0), false);
    }
    return true;
}

bool runBurst(int jobs, int printers, std::chrono::seconds limit)
{
    std::printf("  %d jobs queued at once for %d printers, the bridge idle with push:\n", jobs, printers);
    BusinessSide business(QHostAddress(QStringLiteral("127.0.90.1")));
    if (!business.start())
        return false;
    const auto others = addPrinters(business, QStringLiteral("127.0.90."), printers);
    if (printers > 1 && others.empty())
        return false;
    BridgeProcess bridge;
    if (!startBridge(bridge, business))
        return false;
    printInfo(QStringLiteral("  delivery"), describeDelivery(awaitDelivery(bridge, business), 20));
    queueJobs(business, jobs, printers, 100000);
    std::vector<int> printedAt;
    const std::optional<double> seconds = awaitPrinted(business, jobs, limit, {1, 10}, printedAt);
    bridge.stop();
    printInfo(QStringLiteral("  printed 1 s / 10 s after queueing"), QStringLiteral("%1 / %2")
                                                                         .arg(printedAt[0] < 0 ? jobs : printedAt[0])
                                                                         .arg(printedAt[1] < 0 ? jobs : printedAt[1]));
    if (seconds) {
        printInfo(QStringLiteral("  all %1 printed after").arg(jobs),
                  QStringLiteral("%1 s (%2 jobs/s)").arg(*seconds, 0, 'f', 2).arg(jobs / *seconds, 0, 'f', 0));
    } else {
        printInfo(QStringLiteral("  all %1 printed").arg(jobs),
                  QStringLiteral("NOT within %1 s: %2 left")
                      .arg(limit.count())
                      .arg(jobs - business.state().jobs.count(JobState::printed)));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    refuseRoot();
    const int jobs = intOption(app.arguments(), QStringLiteral("--jobs"), 200);
    const int burstJobs = intOption(app.arguments(), QStringLiteral("--burst-jobs"), 2000);
    const int burstPrinters = std::min(intOption(app.arguments(), QStringLiteral("--burst-printers"), 40), 250);
    const std::chrono::seconds limit(intOption(app.arguments(), QStringLiteral("--limit-seconds"), 60));

    printHeading(QStringLiteral("Backlog: jobs that piled up, until every one is printed"));
    printInfo(QStringLiteral("bridge"), bridgeExecutable());
    if (!runBacklog(jobs, limit) || !runBurst(burstJobs, burstPrinters, limit))
        return 1;
    return 0;
}
