// Push-to-print: the server queues a job; how long until its last byte is with the printer. First through
// a paired headless bridge (by push when it subscribes to the push service, else by polling at the
// shortest interval the server may set, which the output then says), then, with the bridge stopped, the
// floor: the same pull, write and acknowledgement by a minimal blocking client against the same server
// and printer, and the durable floor: the same client flushing one record to the disk before each job's
// first byte. Server, push service and printer emulator run in this process. The bridge runs twice: to a
// printer without status support, and to one that answers the status request before each job. Then, how
// the outcome outbox's flush and snapshot grow with the printed jobs it remembers. Last, a second printer
// (the kitchen) jams in the middle of a large ticket, and tickets for the first printer are timed while it
// stays jammed, against the same bridge's figure with the kitchen idle.
//
// The four ways (two bridges, two floors) take turns in rounds of --jobs / --rounds jobs each, and each
// ratio is the median over the rounds of that round's ratio of medians.
//
//   bench_push_to_print [--jobs 200] [--rounds 10]

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"
#include "delivery_mode.h"
#include "floor_client.h"

#include "bridge/outbox/outcome_outbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cstdio>
#include <map>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr int kWarmUpJobs = 3;
// The bridge against the durable floor, which flushes one record before each job as the bridge must, and
// against the plain floor, which keeps nothing on disk; for both kinds of printer.
constexpr double kDurableGoal = 1.1;
constexpr double kPlainGoal = 1.5;
constexpr int kShortestPollSeconds = 5; // the least "interval_seconds_no_push" a bridge accepts
// Jobs one at a time with a pause between them, as tickets come in a shop, not back to back.
constexpr auto kGapBetweenJobs = std::chrono::milliseconds(20);

// Two tickets queued 5 ms apart, as an order's kitchen ticket and its receipt: the second notice reaches
// the bridge while the first one's drain is under way. Both must be with the printer within a second.
constexpr int kPairs = 20;
constexpr auto kPairGap = std::chrono::milliseconds(5);
constexpr double kPairGoalMs = 1000;

// Milliseconds from the first ticket's queueing until both tickets' bytes are with the printer and the
// server has both as printed; none when that did not happen within 30 s.
std::optional<double> runPair(BusinessSide &business, int number)
{
    const QByteArray first = ticket(number);
    const QByteArray second = ticket(number + 1);
    // The printer forgets finished connections once it has announced them: look at each as it finishes.
    bool firstLanded = false;
    bool secondLanded = false;
    PrinterEmulator *printer = &business.printer();
    const QMetaObject::Connection watch =
        QObject::connect(printer, &PrinterEmulator::connectionFinished, printer, [&](int connectionNumber) {
            for (const ReceivedConnection &connection : printer->connections()) {
                if (connection.number == connectionNumber) {
                    firstLanded = firstLanded || connection.bytes == first;
                    secondLanded = secondLanded || connection.bytes == second;
                }
            }
        });
    const auto disconnect = qScopeGuard([&] { QObject::disconnect(watch); });
    QElapsedTimer clock;
    clock.start();
    const int firstId = business.state().queueJob(BusinessSide::printerId, QString::fromLatin1(first.toBase64()));
    spin(kPairGap);
    const int secondId = business.state().queueJob(BusinessSide::printerId, QString::fromLatin1(second.toBase64()));
    if (!waitUntil([&] { return firstLanded && secondLanded; }, std::chrono::seconds(30)))
        return std::nullopt;
    const double both = double(clock.nsecsElapsed()) / 1e6;
    const auto printed = [&](int jobId) {
        for (const QueuedJob &job : business.state().jobs.jobs()) {
            if (job.id == jobId)
                return job.state == JobState::printed;
        }
        return false;
    };
    if (!waitUntil([&] { return printed(firstId) && printed(secondId); }, std::chrono::seconds(10)))
        return std::nullopt;
    return both;
}

// One job's way, in milliseconds from the moment it was queued.
struct Timed {
    int jobId = 0;
    std::optional<double> landed; // none: the bytes did not land, or the job was not acknowledged
    double pullArrived = 0;       // the server got the pull request
    double connected = 0;         // the printer accepted the connection that carried the job
};

// Times one job at a time from the moment it is queued to the moment the printer has all its bytes, with
// the moments the pull reached the server and the job's connection reached the printer on the way.
class Stopwatch {
public:
    explicit Stopwatch(BusinessSide &business) : business_(business)
    {
        PrinterEmulator *printer = &business.printer();
        QObject::connect(printer, &PrinterEmulator::connectionAccepted, printer,
                         [this](int number) { acceptedAt_[number] = now(); });
        QObject::connect(printer, &PrinterEmulator::connectionFinished, printer, [this](int number) {
            for (const ReceivedConnection &connection : business_.printer().connections()) {
                if (connection.number == number && !expected_.isEmpty() && connection.bytes == expected_) {
                    timed_.landed = now();
                    timed_.connected = acceptedAt_[number];
                }
            }
            acceptedAt_.erase(number);
        });
        QObject::connect(&business.server(), &DevServer::requestArrived, &business.server(),
                         [this](const QString &, const QString &path) {
                             if (!expected_.isEmpty() && !timed_.pullArrived &&
                                 path.endsWith(QLatin1String("/print/pull")))
                                 timed_.pullArrived = now();
                         });
    }

    // Queues job `number`; `afterQueue` starts whatever should fetch it. Waits until the bytes landed
    // (at most `limit`) and the server has the job as printed.
    Timed run(int number, const std::function<void()> &afterQueue, std::chrono::milliseconds limit)
    {
        expected_ = ticket(number);
        timed_ = {};
        clock_.start();
        timed_.jobId = business_.state().queueJob(BusinessSide::printerId, QString::fromLatin1(expected_.toBase64()));
        afterQueue();
        const bool landed = waitUntil([&] { return timed_.landed.has_value(); }, limit);
        const bool acknowledged = waitUntil([&] { return isPrinted(timed_.jobId); }, 10s);
        expected_.clear();
        if (!landed || !acknowledged)
            timed_.landed.reset();
        return timed_;
    }

private:
    double now() const { return double(clock_.nsecsElapsed()) / 1e6; }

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
    Timed timed_;
    std::map<int, double> acceptedAt_;
};

// The samples of one way of printing: the whole time and its stages.
struct Series {
    std::vector<double> total;
    std::vector<double> toPull;
    std::vector<double> pullToConnect;
    std::vector<double> connectToLanded;

    void add(const Timed &timed)
    {
        total.push_back(*timed.landed);
        toPull.push_back(timed.pullArrived);
        pullToConnect.push_back(timed.connected - timed.pullArrived);
        connectToLanded.push_back(*timed.landed - timed.connected);
    }
};

// Pairs `bridge` with the business and starts it headless; false (with its output printed) when it does
// not turn idle.
bool startPairedBridge(BridgeProcess &bridge, BusinessSide &business)
{
    if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()) || !bridge.startHeadless())
        return false;
    if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
        std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
        return false;
    }
    return true;
}

// Starts `bridge` (paired already) and times `jobs` jobs through it after its warm-up jobs, then, with
// `pairs`, the pairs; stops it again. False when something did not go through (its output is printed).
bool runThroughBridge(BridgeProcess &bridge, BusinessSide &business, Stopwatch &stopwatch, int firstNumber, int jobs,
                      bool pairs, Series &viaBridge, std::vector<double> &firstJobs, Delivery &delivery)
{
    if (!bridge.startHeadless())
        return false;
    if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
        std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
        return false;
    }
    delivery = awaitDelivery(bridge, business);
    const bool polling = delivery != Delivery::push;
    for (int i = 0; i < kWarmUpJobs + jobs; ++i) {
        // A polling bridge is caught at every phase of its timer, not just after the poll that printed
        // the previous job.
        if (polling)
            spin(std::chrono::milliseconds(QRandomGenerator::global()->bounded(kShortestPollSeconds * 1000)));
        const Timed timed = stopwatch.run(
            firstNumber + i, [] {}, 30s);
        // The next job is queued only once the bridge has finished this one, so the figure is one
        // job's latency; jobs close together are the pairs below.
        const bool finished = bridge.waitForLine(QStringLiteral("Printed job %1").arg(timed.jobId), 10s).has_value();
        if (!timed.landed || !finished) {
            std::fprintf(stderr, "Job %d did not reach the printer through the bridge. Its output:\n%s", i + 1,
                         qPrintable(bridge.output()));
            return false;
        }
        spin(kGapBetweenJobs);
        if (i >= kWarmUpJobs)
            viaBridge.add(timed);
        else
            firstJobs.push_back(*timed.landed);
    }
    if (pairs) {
        std::vector<double> both;
        for (int i = 0; i < kPairs; ++i) {
            const std::optional<double> pair = runPair(business, firstNumber + 50000 + 2 * i);
            if (!pair) {
                std::fprintf(stderr, "Pair %d did not both print through the bridge. Its output:\n%s", i + 1,
                             qPrintable(bridge.output()));
                return false;
            }
            both.push_back(*pair);
            spin(kGapBetweenJobs);
        }
        const Summary pairSummary = summarise(both);
        printInfo(QStringLiteral("  two jobs 5 ms apart, both printed: median"), millis(pairSummary.median));
        printFigure(QStringLiteral("  two jobs 5 ms apart, both printed: max of %1").arg(kPairs),
                    millis(pairSummary.max), QStringLiteral("≤ 1 s"), pairSummary.max <= kPairGoalMs);
    }
    bridge.stop();
    return true;
}

// The kitchen printer of the two-printer case, and how long it stays jammed.
const QHostAddress kKitchenAddress(QStringLiteral("127.0.84.2"));
constexpr int kKitchenPrinterId = 2;
constexpr auto kJamLasts = 40s;
// Larger than loopback's socket buffers (several MB each way), so the bridge's write really stalls.
constexpr qsizetype kJammedTicketBytes = 24 * 1024 * 1024;
constexpr qint64 kJamAfterBytes = 64 * 1024;
constexpr double kJamGoal = 1.5;

// Front-counter tickets one at a time through `bridge`; false when one did not go through.
bool timeFrontTickets(BridgeProcess &bridge, Stopwatch &stopwatch, int first, int count, std::vector<double> &out)
{
    for (int i = 0; i < count; ++i) {
        const Timed timed = stopwatch.run(
            first + i, [] {}, 30s);
        const bool finished = bridge.waitForLine(QStringLiteral("Printed job %1").arg(timed.jobId), 10s).has_value();
        if (!timed.landed || !finished) {
            std::fprintf(stderr, "Front ticket %d did not print. The bridge's output:\n%s", i + 1,
                         qPrintable(bridge.output()));
            return false;
        }
        out.push_back(*timed.landed);
        spin(kGapBetweenJobs);
    }
    return true;
}

// Two printers, one of them jammed mid-ticket: the other printer's tickets must not wait for it.
bool runJammedKitchen(BusinessSide &business, Stopwatch &stopwatch, int jobs)
{
    PrinterEmulator kitchen;
    kitchen.setKeepReceived(false);
    if (!kitchen.listen(kKitchenAddress, BusinessSide::printerPort)) {
        std::fprintf(stderr, "The kitchen printer could not listen on %s\n", qPrintable(kKitchenAddress.toString()));
        return false;
    }
    DevPrinter listed;
    listed.id = kKitchenPrinterId;
    listed.name = QStringLiteral("Bench kitchen");
    listed.ip = kKitchenAddress.toString();
    business.state().addPrinter(listed);
    business.printer().setStatusMode(PrinterStatusMode::ready);

    BridgeProcess bridge;
    if (!startPairedBridge(bridge, business))
        return false;
    (void)awaitDelivery(bridge, business);
    std::vector<double> warmUp;
    std::vector<double> alone;
    std::vector<double> besideJam;
    if (!timeFrontTickets(bridge, stopwatch, 200000, kWarmUpJobs, warmUp) ||
        !timeFrontTickets(bridge, stopwatch, 210000, jobs, alone))
        return false;

    kitchen.setJamAfterBytes(kJamAfterBytes);
    bool jammed = false;
    QObject::connect(&kitchen, &PrinterEmulator::connectionJammed, &kitchen, [&](int) { jammed = true; });
    QByteArray ticket("\x1b@KITCHEN\n");
    ticket += QByteArray(kJammedTicketBytes, 'K');
    const int kitchenJob = business.state().queueJob(kKitchenPrinterId, QString::fromLatin1(ticket.toBase64()));
    if (!waitUntil([&] { return jammed; }, 30s)) {
        std::fprintf(stderr, "The kitchen ticket never reached the printer. The bridge's output:\n%s",
                     qPrintable(bridge.output()));
        return false;
    }
    QElapsedTimer jamClock;
    jamClock.start();
    if (!timeFrontTickets(bridge, stopwatch, 220000, jobs, besideJam))
        return false;
    const double frontDoneMs = double(jamClock.elapsed());
    spin(std::chrono::milliseconds(
        std::max<qint64>(0, std::chrono::milliseconds(kJamLasts).count() - jamClock.elapsed())));
    kitchen.clearJam();
    std::optional<QueuedJob> kitchenRecord;
    waitUntil(
        [&] {
            for (const QueuedJob &job : business.state().jobs.jobs()) {
                if (job.id == kitchenJob && job.state != JobState::claimed && job.state != JobState::queued)
                    kitchenRecord = job;
            }
            return kitchenRecord.has_value();
        },
        60s);
    bridge.stop();

    const Summary aloneSummary = summarise(alone);
    const Summary jamSummary = summarise(besideJam);
    const double ratio = jamSummary.median / aloneSummary.median;
    std::printf("  Two printers, the kitchen jammed for %lld s in a %lld MB ticket:\n",
                static_cast<long long>(std::chrono::seconds(kJamLasts).count()),
                static_cast<long long>(kJammedTicketBytes / (1024 * 1024)));
    printInfo(QStringLiteral("  front counter, kitchen idle: median"), millis(aloneSummary.median));
    printInfo(QStringLiteral("  front counter, kitchen jammed: median"), millis(jamSummary.median));
    printInfo(QStringLiteral("  front counter, kitchen jammed: max"), millis(jamSummary.max));
    printInfo(QStringLiteral("  %1 front tickets printed within").arg(jobs), millis(frontDoneMs));
    printFigure(QStringLiteral("  jammed / idle median"), QStringLiteral("%1×").arg(ratio, 0, 'f', 2),
                QStringLiteral("≤ %1×").arg(kJamGoal, 0, 'f', 1), ratio <= kJamGoal);
    printInfo(QStringLiteral("  the kitchen ticket"), !kitchenRecord ? QStringLiteral("no outcome within a minute")
                                                      : kitchenRecord->state == JobState::printed
                                                          ? QStringLiteral("printed")
                                                          : QStringLiteral("not printed: ") + kitchenRecord->error);
    return true;
}

// How the outcome outbox's cost grows with the printed jobs it remembers: the flush of a "printing" mark,
// the snapshot that folds the journal in, and the files' sizes, with 10 and with 5000 printed ids, in a
// folder on the same disk as the bridge's state folder.
void measureJournal()
{
    std::printf("  Outcome outbox, by printed jobs remembered:\n");
    for (const int remembered : {10, 5000}) {
        QTemporaryDir folder;
        OutcomeOutbox outbox(folder.filePath(QStringLiteral("state")));
        outbox.open();
        outbox.adopt(QStringLiteral("https://bench.example"), QStringLiteral("bench-token"));
        for (int job = 1; job <= remembered; ++job) {
            outbox.record(job, true, std::nullopt, false, QStringLiteral("Printed job %1").arg(job));
            outbox.remove(outbox.front()->sequence);
        }
        std::vector<double> flushes;
        for (int job = remembered + 1; job <= remembered + 50; ++job) {
            QElapsedTimer timer;
            timer.start();
            const bool saved = outbox.markPrinting(job)->result();
            flushes.push_back(double(timer.nsecsElapsed()) / 1e6);
            if (!saved)
                std::fprintf(stderr, "The printing mark was not saved\n");
            outbox.record(job, true, std::nullopt, false, QStringLiteral("Printed job %1").arg(job));
            outbox.remove(outbox.front()->sequence);
        }
        QElapsedTimer compaction;
        compaction.start();
        const qint64 journalBefore = QFileInfo(folder.filePath(QStringLiteral("state/outbox.journal"))).size();
        outbox.dropOwed(QStringLiteral("measured"));
        outbox.adopt(QStringLiteral("https://bench.example"), QStringLiteral("another-token")); // compacts
        const double compactMs = double(compaction.nsecsElapsed()) / 1e6;
        const qint64 snapshotSize = QFileInfo(folder.filePath(QStringLiteral("state/outbox.snapshot"))).size();
        printInfo(QStringLiteral("    %1 printed ids: \"printing\" flush, median").arg(remembered),
                  millis(summarise(flushes).median));
        printInfo(QStringLiteral("    %1 printed ids: snapshot (flush, rename, folder flush)").arg(remembered),
                  QStringLiteral("%1, %2 KB").arg(millis(compactMs)).arg(double(snapshotSize) / 1024, 0, 'f', 1));
        printInfo(QStringLiteral("    %1 printed ids: journal before it").arg(remembered),
                  QStringLiteral("%1 KB").arg(double(journalBefore) / 1024, 0, 'f', 1));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    refuseRoot();
    const int jobs = intOption(app.arguments(), QStringLiteral("--jobs"), 200);
    const int rounds = std::min(intOption(app.arguments(), QStringLiteral("--rounds"), 10), 50);

    printHeading(QStringLiteral("Push-to-print: queued job until its last byte is with the printer"));
    BusinessSide business(QHostAddress(QStringLiteral("127.0.84.1")));
    if (!business.start())
        return 1;
    // Without push the bridge polls; at the shortest interval that costs the least.
    business.state().poll["interval_seconds_no_push"] = kShortestPollSeconds;
    Stopwatch stopwatch(business);

    // Through the bridge to a printer without status support (it never answers the status request, so
    // after three silences the bridge stops asking) and to one that answers "ready", each a bridge of its
    // own; then the floors, with the bridges stopped: plain, and durable (one record flushed before each
    // job's first byte, in a folder on the same disk as the bridges' state folders). The four take turns in
    // rounds, so that a machine busier in one minute than the next weighs on all of them alike; each
    // round gives its own ratios, and the figure is the median of those.
    struct Way {
        const char *label;
        std::optional<PrinterStatusMode> bridgeMode; // none: a floor
        QString recordPath;                          // the durable floor's records
        Series series;                               // every counted job of every round
        std::vector<double> roundMedians;
        std::vector<double> firstJobs; // a bridge's warm-up jobs, which pay for the first status requests
        std::unique_ptr<BridgeProcess> bridge;
        std::unique_ptr<FloorClient> floor;
    };
    QTemporaryDir recordFolder;
    std::vector<Way> ways;
    ways.push_back({"printer without status support", PrinterStatusMode::silent, {}, {}, {}, {}, {}, {}});
    ways.push_back({"printer that answers status", PrinterStatusMode::ready, {}, {}, {}, {}, {}, {}});
    ways.push_back({"floor", std::nullopt, {}, {}, {}, {}, {}, {}});
    ways.push_back(
        {"durable floor", std::nullopt, recordFolder.filePath(QStringLiteral("records")), {}, {}, {}, {}, {}});
    for (Way &way : ways) {
        if (way.bridgeMode) {
            way.bridge = std::make_unique<BridgeProcess>();
            if (!way.bridge->pair(business.server().url(), business.state().pairingCodes.issue()))
                return 1;
        } else {
            const DeviceRegistry::Issued device =
                business.state().devices.add(QStringLiteral("Floor client"), QStringLiteral("linux"), {});
            way.floor = std::make_unique<FloorClient>(business.server().url(), device.token, business.printerAddress(),
                                                      BusinessSide::printerPort);
            way.floor->keepRecordsIn(way.recordPath);
        }
    }
    const int perRound = std::max(1, jobs / rounds);
    printInfo(QStringLiteral("rounds × jobs per way and round"), QStringLiteral("%1 × %2").arg(rounds).arg(perRound));
    printInfo(QStringLiteral("job size"), QStringLiteral("%1 bytes").arg(ticket(0).size()));
    Delivery delivery = Delivery::unknown;
    const auto runFloor = [&](Way &way, int firstNumber) {
        std::optional<int> outcome;
        const QMetaObject::Connection watch =
            QObject::connect(way.floor.get(), &FloorClient::finished, &app, [&](int printed) { outcome = printed; });
        const auto disconnect = qScopeGuard([&] { QObject::disconnect(watch); });
        std::vector<double> round;
        for (int i = 0; i < kWarmUpJobs + perRound; ++i) {
            outcome.reset();
            const Timed timed = stopwatch.run(
                firstNumber + i, [&] { way.floor->runOnceAsync(BusinessSide::printerId); }, 30s);
            waitUntil([&] { return outcome.has_value(); }, 10s);
            if (!timed.landed || outcome != 1) {
                std::fprintf(stderr, "Job %d did not go through the %s client\n", i + 1, way.label);
                return false;
            }
            spin(kGapBetweenJobs);
            if (i >= kWarmUpJobs) {
                way.series.add(timed);
                round.push_back(*timed.landed);
            }
        }
        way.roundMedians.push_back(summarise(round).median);
        return true;
    };
    for (int round = 0; round < rounds; ++round) {
        // Each round starts with another way, so none always goes first.
        for (size_t turn = 0; turn < ways.size(); ++turn) {
            Way &way = ways[(size_t(round) + turn) % ways.size()];
            const int firstNumber = 10'000'000 * int(&way - ways.data() + 1) + 100'000 * round;
            if (way.bridgeMode) {
                business.printer().setStatusMode(*way.bridgeMode);
                const size_t before = way.series.total.size();
                std::vector<double> warmUp;
                if (!runThroughBridge(*way.bridge, business, stopwatch, firstNumber, perRound, round + 1 == rounds,
                                      way.series, warmUp, delivery))
                    return 1;
                way.roundMedians.push_back(
                    summarise(std::vector<double>(way.series.total.begin() + qsizetype(before), way.series.total.end()))
                        .median);
                if (way.firstJobs.empty())
                    way.firstJobs = warmUp;
            } else {
                business.printer().setStatusMode(PrinterStatusMode::ready);
                if (!runFloor(way, firstNumber))
                    return 1;
            }
        }
    }
    printInfo(QStringLiteral("delivery"), describeDelivery(delivery, kShortestPollSeconds));
    const Way &floorWay = ways[2];
    const Way &durableWay = ways[3];
    const Summary floorSummary = summarise(floorWay.series.total);
    const Summary durableSummary = summarise(durableWay.series.total);
    for (const Way &way : ways) {
        QStringList medians;
        for (const double median : way.roundMedians)
            medians << QString::number(median, 'f', 2);
        std::printf("  %s, medians of the rounds (ms): %s\n", way.label, qPrintable(medians.join(QStringLiteral(" "))));
    }
    printInfo(QStringLiteral("floor: median"), millis(floorSummary.median));
    printInfo(QStringLiteral("floor: p99"), millis(floorSummary.p99));
    printInfo(QStringLiteral("durable floor: median"), millis(durableSummary.median));
    printInfo(QStringLiteral("durable floor: p99"), millis(durableSummary.p99));
    // The median over the rounds of one round's ratio of medians.
    const auto roundRatio = [&](const Way &bridgeWay, const Way &floor) {
        std::vector<double> ratios;
        for (size_t i = 0; i < bridgeWay.roundMedians.size() && i < floor.roundMedians.size(); ++i)
            ratios.push_back(bridgeWay.roundMedians[i] / floor.roundMedians[i]);
        return summarise(ratios);
    };
    for (size_t w = 0; w < 2; ++w) {
        const Way &run = ways[w];
        const Summary bridgeSummary = summarise(run.series.total);
        std::printf("  Bridge, %s:\n", run.label);
        QStringList first;
        for (const double ms : run.firstJobs)
            first << millis(ms);
        printInfo(QStringLiteral("  first %1 jobs (not counted)").arg(kWarmUpJobs), first.join(QStringLiteral(", ")));
        printInfo(QStringLiteral("  median"), millis(bridgeSummary.median));
        printInfo(QStringLiteral("  p99"), millis(bridgeSummary.p99));
        printInfo(QStringLiteral("  max"), millis(bridgeSummary.max));
        const Summary plain = roundRatio(run, floorWay);
        const Summary durable = roundRatio(run, durableWay);
        printInfo(QStringLiteral("  all jobs: median / floor, / durable floor"),
                  QStringLiteral("%1×, %2×")
                      .arg(bridgeSummary.median / floorSummary.median, 0, 'f', 2)
                      .arg(bridgeSummary.median / durableSummary.median, 0, 'f', 2));
        printInfo(QStringLiteral("  rounds' ratios to the floor: min – max"),
                  QStringLiteral("%1 – %2").arg(plain.min, 0, 'f', 2).arg(plain.max, 0, 'f', 2));
        printFigure(QStringLiteral("  bridge / floor, median of %1 rounds").arg(plain.count),
                    QStringLiteral("%1×").arg(plain.median, 0, 'f', 2),
                    QStringLiteral("≤ %1×").arg(kPlainGoal, 0, 'f', 1), plain.median <= kPlainGoal);
        printInfo(QStringLiteral("  rounds' ratios to the durable floor: min – max"),
                  QStringLiteral("%1 – %2").arg(durable.min, 0, 'f', 2).arg(durable.max, 0, 'f', 2));
        printFigure(QStringLiteral("  bridge / durable floor, median of %1 rounds").arg(durable.count),
                    QStringLiteral("%1×").arg(durable.median, 0, 'f', 2),
                    QStringLiteral("≤ %1×").arg(kDurableGoal, 0, 'f', 1), durable.median <= kDurableGoal);
        std::printf("  Stages (median, bridge / floor / durable floor):\n");
        const auto stage = [](const QString &label, const std::vector<double> &bridgeSamples,
                              const std::vector<double> &floorSamples, const std::vector<double> &durableSamples) {
            printInfo(label, QStringLiteral("%1 / %2 / %3")
                                 .arg(millis(summarise(bridgeSamples).median), millis(summarise(floorSamples).median),
                                      millis(summarise(durableSamples).median)));
        };
        stage(QStringLiteral("    queued → pull request at the server"), run.series.toPull, floorWay.series.toPull,
              durableWay.series.toPull);
        stage(QStringLiteral("    pull → job's connection at the printer"), run.series.pullToConnect,
              floorWay.series.pullToConnect, durableWay.series.pullToConnect);
        stage(QStringLiteral("    connection → last byte"), run.series.connectToLanded, floorWay.series.connectToLanded,
              durableWay.series.connectToLanded);
    }
    measureJournal();
    if (delivery != Delivery::push)
        std::printf("  (measured with polling, not push: the figure is mostly the poll timer's phase)\n");
    if (!runJammedKitchen(business, stopwatch, std::min(jobs, 40)))
        return 1;
    return 0;
}
