// Idle cost: what a paired headless bridge with nothing to print costs while it waits, measured from the
// outside through procfs. The clock starts once the bridge is idle and its push connection is up (or it
// has fallen back to polling, which the output then says).
//
//   bench_idle_cost [--seconds 60]

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"
#include "delivery_mode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <unistd.h>

#include <cstdio>

using namespace bench;
using namespace std::chrono_literals;

namespace {

QByteArray readProc(qint64 pid, const QString &name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// utime + stime of the whole process, in seconds (clock-tick resolution).
double cpuSeconds(qint64 pid)
{
    const QByteArray stat = readProc(pid, QStringLiteral("stat"));
    // The command name in parentheses may hold spaces; the fields after it are plain.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong()); // fields 14 and 15
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Time on a processor summed over the live threads, in seconds (nanosecond resolution).
double scheduledSeconds(qint64 pid)
{
    double total = 0;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        total +=
            double(readProc(pid, QStringLiteral("task/%1/schedstat").arg(task)).split(' ').value(0).toLongLong()) / 1e9;
    return total;
}

// A "VmHWM:" style line of /proc/PID/status (or another file of such lines), in megabytes.
double statusMegabytes(qint64 pid, const QByteArray &key, const QString &file = QStringLiteral("status"))
{
    for (const QByteArray &line : readProc(pid, file).split('\n')) {
        if (line.startsWith(key + ':'))
            return double(line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong()) / 1024.0;
    }
    return 0;
}

QString seconds(double value)
{
    return QStringLiteral("%1 s").arg(value, 0, 'f', 4);
}

QString megabytes(double value)
{
    return QStringLiteral("%1 MB").arg(value, 0, 'f', 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int durationSeconds = intOption(app.arguments(), QStringLiteral("--seconds"), 60);
    constexpr double cpuGoalPerMinute = 0.06;
    constexpr double rssGoalMb = 15;

    printHeading(QStringLiteral("Idle cost: a headless bridge with nothing to print"));
    BusinessSide business(QHostAddress(QStringLiteral("127.0.83.2")));
    if (!business.start())
        return 1;
    const int pollSeconds = business.state().poll.value("interval_seconds_no_push", 20);
    BridgeProcess bridge;
    if (!bridge.pair(business.server().url(), business.state().pairingCodes.issue()) || !bridge.startHeadless())
        return 1;
    if (!bridge.waitForLine(QStringLiteral("Status: Idle"), 30s)) {
        std::fprintf(stderr, "The bridge did not turn idle. Its output:\n%s", qPrintable(bridge.output()));
        return 1;
    }
    const Delivery delivery = awaitDelivery(bridge, business);
    printInfo(QStringLiteral("delivery"), describeDelivery(delivery, pollSeconds));
    printInfo(QStringLiteral("window"), QStringLiteral("%1 s").arg(durationSeconds));

    const qint64 pid = bridge.pid();
    const double cpuAtStart = cpuSeconds(pid);
    const double scheduledAtStart = scheduledSeconds(pid);
    QElapsedTimer clock;
    clock.start();
    spin(std::chrono::seconds(durationSeconds));
    const double elapsed = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds(pid) - cpuAtStart;
    const double scheduled = scheduledSeconds(pid) - scheduledAtStart;
    const double cpuTotal = cpuSeconds(pid);
    const double peakRss = statusMegabytes(pid, "VmHWM");
    const double rss = statusMegabytes(pid, "VmRSS");
    const double rssAnon = statusMegabytes(pid, "RssAnon");
    const double rssFile = statusMegabytes(pid, "RssFile");
    const double pss = statusMegabytes(pid, "Pss", QStringLiteral("smaps_rollup"));
    const bool stillRunning = bridge.running();
    bridge.stop();

    if (!stillRunning) {
        std::fprintf(stderr, "The bridge ended during the window. Its output:\n%s", qPrintable(bridge.output()));
        return 1;
    }
    const double perMinute = cpu / elapsed * 60.0;
    printInfo(QStringLiteral("CPU in the window (utime+stime)"), seconds(cpu));
    printFigure(QStringLiteral("CPU per minute idle (utime+stime)"), seconds(perMinute),
                QStringLiteral("≤ 0.06 s per minute"), perMinute <= cpuGoalPerMinute);
    printInfo(QStringLiteral("the same from schedstat (ns resolution)"), seconds(scheduled / elapsed * 60.0));
    printInfo(QStringLiteral("CPU from process start (utime+stime)"), seconds(cpuTotal));
    printFigure(QStringLiteral("peak RSS (VmHWM)"), megabytes(peakRss), QStringLiteral("≤ 15 MB"),
                peakRss <= rssGoalMb);
    printInfo(QStringLiteral("RSS at the end (VmRSS)"), megabytes(rss));
    printInfo(QStringLiteral("  of which own memory (RssAnon)"), megabytes(rssAnon));
    printInfo(QStringLiteral("  of which mapped files (RssFile)"), megabytes(rssFile));
    // Shared pages divided among the processes that map them: depends on what else runs.
    printInfo(QStringLiteral("proportional share (Pss)"), megabytes(pss));
    return 0;
}
