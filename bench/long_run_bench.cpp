// Long run: a paired headless bridge prints jobs at its capacity to two printers (emulators at 127.0.88.1
// and 127.0.88.2) for as many jobs as asked, while its resident memory (VmRSS) and the size of its outcome
// journal are sampled. The server keeps a few jobs queued for each printer at all times, announced by push
// as each is queued, so a lane is never idle for want of a job; it archives settled jobs as it goes, so
// its own queue stays small. Goals: after the first 10,000 jobs, memory grows by at most 1 MB per 10,000
// jobs, and the journal stays under 1 MB throughout.
//
//   bench_long_run [--jobs 80000] [--queued-per-printer 10] [--sample-every 1000]

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"
#include "delivery_mode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

using namespace bench;
using namespace std::chrono_literals;

namespace {

const QHostAddress kFirstPrinter(QStringLiteral("127.0.88.1"));
const QHostAddress kSecondPrinter(QStringLiteral("127.0.88.2"));
constexpr int kSecondPrinterId = 2;
constexpr int kWarmJobs = 10000;      // memory is judged from here on
constexpr double kGrowthGoalMb = 1.0; // per 10,000 jobs after the first 10,000
constexpr double kJournalGoalKb = 1024;
// A run that makes no progress for this long has stalled: it stops and says so.
constexpr auto kStallLimit = 60s;

struct Sample {
    int jobs = 0;
    double seconds = 0;
    qint64 rssKb = 0;
    qint64 journalBytes = 0;
    qint64 snapshotBytes = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    refuseRoot();
    const int jobs = intOption(app.arguments(), QStringLiteral("--jobs"), 80000);
    const int queuedPerPrinter = intOption(app.arguments(), QStringLiteral("--queued-per-printer"), 10);
    const int sampleEvery = intOption(app.arguments(), QStringLiteral("--sample-every"), 1000);

    printHeading(QStringLiteral("Long run: %1 jobs at capacity on two printers").arg(jobs));
    BusinessSide business(kFirstPrinter);
    if (!business.start())
        return 1;
    PrinterEmulator second;
    second.setKeepReceived(false);
    if (!second.listen(kSecondPrinter, BusinessSide::printerPort)) {
        std::fprintf(stderr, "The second printer could not listen on %s\n", qPrintable(kSecondPrinter.toString()));
        return 1;
    }
    DevPrinter listed;
    listed.id = kSecondPrinterId;
    listed.name = QStringLiteral("Bench kitchen");
    listed.ip = kSecondPrinter.toString();
    business.state().addPrinter(listed);

    BridgeProcess bridge;
    if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()) || !bridge.startHeadless())
        return 1;
    if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
        std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
        return 1;
    }
    const Delivery delivery = awaitDelivery(bridge, business);
    printInfo(QStringLiteral("bridge"), bridgeExecutable());
    printInfo(QStringLiteral("delivery"), describeDelivery(delivery, 20));
    printInfo(QStringLiteral("kept queued per printer"), QString::number(queuedPerPrinter));

    // The server side of the run: top each printer up to its share of queued jobs, archive what settled.
    int queued = 0;
    int printed = 0;
    int failed = 0;
    std::map<int, int> outstanding{{BusinessSide::printerId, 0}, {kSecondPrinterId, 0}};
    const auto settleAndTopUp = [&] {
        for (const QueuedJob &job : business.state().jobs.takeSettled()) {
            ++(job.state == JobState::printed ? printed : failed);
            --outstanding[job.printerId];
        }
        for (auto &[printer, count] : outstanding) {
            while (count < queuedPerPrinter && queued < jobs) {
                ++queued;
                business.state().queueJob(printer, QString::fromLatin1(ticket(queued).toBase64()));
                ++count;
            }
        }
    };
    // After each acknowledgement has been handled (the signal comes before), and on a timer as a safety net.
    bool scheduled = false;
    QObject::connect(&business.server(), &DevServer::requestArrived, &business.server(),
                     [&](const QString &, const QString &path) {
                         if (scheduled || !path.endsWith(QLatin1String("/ack")))
                             return;
                         scheduled = true;
                         QTimer::singleShot(0, &business.server(), [&] {
                             scheduled = false;
                             settleAndTopUp();
                         });
                     });
    QTimer safety;
    QObject::connect(&safety, &QTimer::timeout, &safety, settleAndTopUp);
    safety.start(50);

    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    const auto sample = [&] {
        Sample s;
        s.jobs = printed + failed;
        s.seconds = double(clock.elapsed()) / 1000.0;
        s.rssKb = residentKb(bridge.pid());
        s.journalBytes = largestFileNamed(bridge.stateFolder(), QStringLiteral("outbox.journal"));
        s.snapshotBytes = largestFileNamed(bridge.stateFolder(), QStringLiteral("outbox.snapshot"));
        samples.push_back(s);
        return s;
    };
    sample();
    std::printf("  %8s %9s %9s %10s %12s %13s\n", "jobs", "seconds", "jobs/s", "RSS MB", "journal KB", "snapshot KB");
    const auto printSample = [&](const Sample &s) {
        const Sample &previous = samples.size() > 1 ? samples[samples.size() - 2] : samples.front();
        const double rate =
            s.seconds > previous.seconds ? (s.jobs - previous.jobs) / (s.seconds - previous.seconds) : 0;
        std::printf("  %8d %9.1f %9.0f %10.2f %12.1f %13.1f\n", s.jobs, s.seconds, rate, double(s.rssKb) / 1024,
                    double(s.journalBytes) / 1024, double(s.snapshotBytes) / 1024);
        std::fflush(stdout);
    };
    settleAndTopUp();
    // A table row every 10,000 jobs, or every tenth of a shorter run.
    const int printEvery = std::max(sampleEvery, jobs >= 50000 ? 10000 : jobs / 10 / sampleEvery * sampleEvery);
    int nextSample = sampleEvery;
    int lastProgress = 0;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    qint64 journalMax = 0;
    bool stalled = false;
    while (printed + failed < jobs) {
        waitUntil(
            [&] {
                return printed + failed >= nextSample || printed + failed >= jobs ||
                       sinceProgress.elapsed() > std::chrono::milliseconds(kStallLimit).count();
            },
            kStallLimit + 5s);
        if (printed + failed > lastProgress) {
            lastProgress = printed + failed;
            sinceProgress.restart();
        } else if (sinceProgress.elapsed() > std::chrono::milliseconds(kStallLimit).count()) {
            stalled = true;
            break;
        }
        // The journal is looked at every 100 jobs between the printed samples, so a peak is not missed.
        journalMax = std::max(journalMax, largestFileNamed(bridge.stateFolder(), QStringLiteral("outbox.journal")));
        if (printed + failed >= nextSample || printed + failed >= jobs) {
            const Sample s = sample();
            journalMax = std::max(journalMax, s.journalBytes);
            if (s.jobs % printEvery < sampleEvery || s.jobs >= jobs)
                printSample(s);
            while (nextSample <= printed + failed)
                nextSample += sampleEvery;
            bridge.forgetLines();
        }
    }
    safety.stop();
    const Sample last = samples.back();
    const double totalSeconds = double(clock.elapsed()) / 1000.0;
    bridge.stop();

    printInfo(QStringLiteral("printed / failed"), QStringLiteral("%1 / %2").arg(printed).arg(failed));
    printInfo(QStringLiteral("time"), QStringLiteral("%1 s, %2 jobs/s")
                                          .arg(totalSeconds, 0, 'f', 1)
                                          .arg((printed + failed) / totalSeconds, 0, 'f', 0));
    if (stalled) {
        std::printf("  STALLED: no job settled for %lld s with %d of %d done; the bridge's last lines:\n%s",
                    static_cast<long long>(std::chrono::seconds(kStallLimit).count()), printed + failed, jobs,
                    qPrintable(bridge.output().right(4000)));
    }
    printInfo(QStringLiteral("RSS at start (idle)"),
              QStringLiteral("%1 MB").arg(double(samples.front().rssKb) / 1024, 0, 'f', 2));
    const auto warm = std::find_if(samples.begin(), samples.end(), [](const Sample &s) { return s.jobs >= kWarmJobs; });
    if (warm != samples.end() && last.jobs > warm->jobs) {
        const double growthMb = double(last.rssKb - warm->rssKb) / 1024;
        const double per10k = growthMb / (double(last.jobs - warm->jobs) / 10000.0);
        printInfo(QStringLiteral("RSS after %1 jobs / at the end").arg(warm->jobs),
                  QStringLiteral("%1 / %2 MB")
                      .arg(double(warm->rssKb) / 1024, 0, 'f', 2)
                      .arg(double(last.rssKb) / 1024, 0, 'f', 2));
        printFigure(QStringLiteral("RSS growth per 10,000 jobs after the first 10,000"),
                    QStringLiteral("%1 MB").arg(per10k, 0, 'f', 2),
                    QStringLiteral("≤ %1 MB").arg(kGrowthGoalMb, 0, 'f', 1), per10k <= kGrowthGoalMb);
    } else {
        printInfo(QStringLiteral("RSS growth after the first 10,000 jobs"),
                  QStringLiteral("not judged: the run had %1 jobs").arg(last.jobs));
    }
    printFigure(QStringLiteral("largest journal seen"),
                QStringLiteral("%1 KB").arg(double(journalMax) / 1024, 0, 'f', 1), QStringLiteral("< 1 MB"),
                double(journalMax) / 1024 < kJournalGoalKb);
    return stalled ? 1 : 0;
}
