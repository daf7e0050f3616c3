/*
 * Gives the benchmark programs their waiting, option parsing, sample statistics, output rows and
 * process measurements. Waiting runs the Qt event loop in place, so a server or printer emulator
 * living in the same process keeps working meanwhile; a QCoreApplication therefore has to exist
 * first. Nothing is remembered between calls. A bad option value or a root user ends the whole
 * program with exit code 2, while a memory figure that cannot be read comes back as -1 for the
 * caller to handle.
 */
#include "bench_support.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace bench {

// `done` is checked before the clock, so a condition that already holds succeeds even with a zero
// limit. It runs again after every wake-up, so it should be cheap and bear being repeated.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    // The tick only makes sure the loop wakes up to look at the clock when nothing else happens.
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (clock.elapsed() >= limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void spin(std::chrono::milliseconds period)
{
    QElapsedTimer clock;
    clock.start();
    // The limit is a second longer than the period so that the condition, not the limit, normally
    // ends the wait.
    waitUntil([&] { return clock.elapsed() >= period.count(); }, period + std::chrono::seconds(1));
}

Summary summarise(std::vector<double> samples)
{
    Summary summary;
    if (samples.empty())
        return summary;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    summary.count = qsizetype(n);
    summary.min = samples.front();
    summary.max = samples.back();
    summary.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // Ranks count from 1: 250 samples give ceil(247.5) = 248, hence index 247, while 10 samples
    // give ceil(9.9) = 10, the largest one.
    const size_t rank = size_t(std::ceil(0.99 * double(n)));
    summary.p99 = samples[std::clamp<size_t>(rank, 1, n) - 1];
    return summary;
}

const char *verdict(bool met)
{
    return met ? "PASS" : "MISS";
}

QString millis(double milliseconds)
{
    return QStringLiteral("%1 ms").arg(milliseconds, 0, 'f', milliseconds < 10 ? 2 : 1);
}

void printHeading(const QString &title)
{
    std::printf("\n== %s\n", qPrintable(title));
    std::fflush(stdout);
}

void printFigure(const QString &label, const QString &value, const QString &goal, bool met)
{
    std::printf("  %-44s %16s   goal %-26s %s\n", qPrintable(label), qPrintable(value), qPrintable(goal), verdict(met));
    std::fflush(stdout);
}

void printInfo(const QString &label, const QString &value)
{
    std::printf("  %-44s %16s\n", qPrintable(label), qPrintable(value));
    std::fflush(stdout);
}

std::optional<QString> option(const QStringList &arguments, const QString &name)
{
    const qsizetype at = arguments.indexOf(name);
    // A name that comes last, with no value after it, counts as absent, so intOption then uses its
    // fallback.
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments[at + 1];
}

int intOption(const QStringList &arguments, const QString &name, int fallback)
{
    const std::optional<QString> text = option(arguments, name);
    if (!text)
        return fallback;
    bool ok = false;
    const int value = text->toInt(&ok);
    if (!ok || value <= 0) {
        std::fprintf(stderr, "%s needs a positive whole number, not \"%s\"\n", qPrintable(name), qPrintable(*text));
        std::exit(2);
    }
    return value;
}

void refuseRoot()
{
    if (::geteuid() != 0)
        return;
    std::fprintf(stderr, "Benchmarks run the bridge as an ordinary user, never as root: run it through scripts/bench, "
                         "which drops to $QUILLBEAM_BENCH_USER (nobody by default), or as that user yourself.\n");
    std::exit(2);
}

QByteArray ticket(int number)
{
    QByteArray bytes("\x1b@\x1b"
                     "a\x01"
                     "QUILLBEAM BENCH\n\x1b"
                     "a\x00");
    // Zero padding keeps tickets equally long for numbers up to 999999: 42 becomes "Job 000042".
    bytes += QStringLiteral("Job %1\n").arg(number, 6, 10, QLatin1Char('0')).toUtf8();
    for (int line = 0; line < 24; ++line)
        bytes += QStringLiteral("%1 x Item number %2 ............ %3.50\n")
                     .arg(line % 3 + 1)
                     .arg(line + 1)
                     .arg(line + 2)
                     .toUtf8();
    bytes += QByteArray("\n\n\n\x1dV\x00", 7);
    return bytes;
}

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmRSS:   5120 kB" yields 5120. A process that has ended but is not yet
        // reaped has no such line and gives -1.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 largestFileNamed(const QString &folder, const QString &name)
{
    qint64 largest = 0;
    QDirIterator files(folder, {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        largest = std::max(largest, QFileInfo(files.next()).size());
    return largest;
}

} // namespace bench
