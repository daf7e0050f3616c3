// Push-to-print: the server queues a job; how long until its last byte is with the printer. First through
// a paired headless bridge (by push when it subscribes to the push service, else by polling at the
// shortest interval the server may set, which the output then says), then, with the bridge stopped, the
// floor: the same pull, write and acknowledgement by a minimal blocking client against the same server
// and printer. Server, push service and printer emulator run in this process.
//
//   bench_push_to_print [--jobs 200]

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"
#include "delivery_mode.h"
#include "floor_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cstdio>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr int kWarmUpJobs = 3;
constexpr int kShortestPollSeconds = 5; // the least "interval_seconds_no_push" a bridge accepts
// Jobs one at a time with a pause between them, as tickets come in a shop, not back to back.
constexpr auto kGapBetweenJobs = std::chrono::milliseconds(20);

// About a kitchen ticket's worth of ESC/POS, different for every job so each delivery can be told apart.
QByteArray receipt(int number)
{
    QByteArray bytes("\x1b@\x1b" "a\x01" "QUILLBEAM BENCH\n\x1b" "a\x00");
    bytes += QStringLiteral("Job %1\n").arg(number, 6, 10, QLatin1Char('0')).toUtf8();
    for (int line = 0; line < 24; ++line)
        bytes += QStringLiteral("%1 x Item number %2 ............ %3.50\n").arg(line % 3 + 1).arg(line + 1).arg(line + 2).toUtf8();
    bytes += QByteArray("\n\n\n\x1dV\x00", 7);
    return bytes;
}

struct Timed {
    int jobId = 0;
    std::optional<double> milliseconds; // none: the bytes did not land, or the job was not acknowledged
};

// Times one job at a time from the moment it is queued to the moment the printer has all its bytes.
class Stopwatch {
public:
    explicit Stopwatch(BusinessSide &business) : business_(business)
    {
        QObject::connect(&business.printer(), &PrinterEmulator::connectionFinished, &business.printer(), [this](int number) {
            for (const ReceivedConnection &connection : business_.printer().connections()) {
                if (connection.number == number && !expected_.isEmpty() && connection.bytes == expected_)
                    landedAt_ = double(clock_.nsecsElapsed()) / 1e6;
            }
        });
    }

    // Queues job `number`; `afterQueue` starts whatever should fetch it. Waits until the bytes landed
    // (at most `limit`) and the server has the job as printed.
    Timed run(int number, const std::function<void()> &afterQueue, std::chrono::milliseconds limit)
    {
        expected_ = receipt(number);
        landedAt_.reset();
        clock_.start();
        const int jobId = business_.state().queueJob(BusinessSide::printerId, QString::fromLatin1(expected_.toBase64()));
        afterQueue();
        const bool landed = waitUntil([&] { return landedAt_.has_value(); }, limit);
        const bool acknowledged = waitUntil([&] { return isPrinted(jobId); }, 10s);
        expected_.clear();
        return {jobId, landed && acknowledged ? landedAt_ : std::nullopt};
    }

private:
    bool isPrinted(int jobId)
    {
        for (const QueuedJob &job : business_.state().jobs.jobs()) {
            if (job.id == jobId)
                return job.state == JobState::printed;
        }
        return false;
    }

    BusinessSide &business_;
    QElapsedTimer clock_;
    QByteArray expected_;
    std::optional<double> landedAt_;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int jobs = intOption(app.arguments(), QStringLiteral("--jobs"), 200);
    constexpr double goalRatio = 1.5;

    printHeading(QStringLiteral("Push-to-print: queued job until its last byte is with the printer"));
    BusinessSide business(QHostAddress(QStringLiteral("127.0.84.1")));
    if (!business.start())
        return 1;
    // Without push the bridge polls; at the shortest interval that costs the least.
    business.state().poll["interval_seconds_no_push"] = kShortestPollSeconds;
    Stopwatch stopwatch(business);

    // Through the bridge.
    std::vector<double> viaBridge;
    Delivery delivery = Delivery::unknown;
    {
        BridgeProcess bridge;
        if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()) || !bridge.startHeadless())
            return 1;
        if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
            std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
            return 1;
        }
        delivery = awaitDelivery(bridge, business);
        printInfo(QStringLiteral("delivery"), describeDelivery(delivery, kShortestPollSeconds));
        printInfo(QStringLiteral("jobs (after %1 warm-up jobs)").arg(kWarmUpJobs), QString::number(jobs));
        printInfo(QStringLiteral("job size"), QStringLiteral("%1 bytes").arg(receipt(0).size()));
        std::fflush(stdout);
        const bool polling = delivery != Delivery::push;
        for (int i = 0; i < kWarmUpJobs + jobs; ++i) {
            // A polling bridge is caught at every phase of its timer, not just after the poll that printed
            // the previous job.
            if (polling)
                spin(std::chrono::milliseconds(QRandomGenerator::global()->bounded(kShortestPollSeconds * 1000)));
            const Timed timed = stopwatch.run(i + 1, [] {}, 30s);
            // The next job is queued only once the bridge has finished this one: a notice that arrives
            // while a drain is still under way joins that drain, after its pull, and the job waits for
            // the next poll (see bench/README.md).
            const bool finished = bridge.waitForLine(QStringLiteral("Printed job %1").arg(timed.jobId), 10s).has_value();
            if (!timed.milliseconds || !finished) {
                std::fprintf(stderr, "Job %d did not reach the printer through the bridge. Its output:\n%s", i + 1,
                             qPrintable(bridge.output()));
                return 1;
            }
            spin(kGapBetweenJobs);
            if (i >= kWarmUpJobs)
                viaBridge.push_back(*timed.milliseconds);
        }
        bridge.stop();
    }

    // The floor, with the bridge gone.
    std::vector<double> floor;
    {
        const DeviceRegistry::Issued device =
            business.state().devices.add(QStringLiteral("Floor client"), QStringLiteral("linux"), {});
        FloorClient client(business.server().url(), device.token, business.printerAddress(), BusinessSide::printerPort);
        std::optional<int> outcome;
        QObject::connect(&client, &FloorClient::finished, &app, [&](int printed) { outcome = printed; });
        for (int i = 0; i < kWarmUpJobs + jobs; ++i) {
            outcome.reset();
            const Timed timed =
                stopwatch.run(100000 + i, [&] { client.runOnceAsync(BusinessSide::printerId); }, 30s);
            waitUntil([&] { return outcome.has_value(); }, 10s);
            if (!timed.milliseconds || outcome != 1) {
                std::fprintf(stderr, "Job %d did not go through the floor client\n", i + 1);
                return 1;
            }
            spin(kGapBetweenJobs);
            if (i >= kWarmUpJobs)
                floor.push_back(*timed.milliseconds);
        }
    }

    const Summary bridgeSummary = summarise(viaBridge);
    const Summary floorSummary = summarise(floor);
    const double ratio = bridgeSummary.median / floorSummary.median;
    printInfo(QStringLiteral("bridge: median"), millis(bridgeSummary.median));
    printInfo(QStringLiteral("bridge: p99"), millis(bridgeSummary.p99));
    printInfo(QStringLiteral("bridge: max"), millis(bridgeSummary.max));
    printInfo(QStringLiteral("floor: median"), millis(floorSummary.median));
    printInfo(QStringLiteral("floor: p99"), millis(floorSummary.p99));
    printFigure(QStringLiteral("bridge median / floor median"), QStringLiteral("%1×").arg(ratio, 0, 'f', 2),
                QStringLiteral("≤ 1.5×"), ratio <= goalRatio);
    if (delivery != Delivery::push)
        std::printf("  (measured with polling, not push: the figure is mostly the poll timer's phase)\n");
    return 0;
}
