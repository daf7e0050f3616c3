/*
 * Keeps the caller's event loop turning while it waits, reduces samples to order statistics,
 * prints aligned result lines and reads command-line values. spin is built on waitUntil and
 * intOption on option; no state is kept between calls. Printed lines are flushed at once, so they
 * keep their order beside messages on stderr.
 */
#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    // The tick only makes sure the loop wakes up to look at the clock when nothing else happens.
    QTimer tick;
    tick.start(10);
    // The condition is tested before the clock, so one that comes true right at the limit still
    // counts, and a limit of zero still tests it once.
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
    // The extra second keeps the limit from cutting the period short; the lambda is what normally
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
    // Samples 1, 2, 3 and 10 give (2 + 3) / 2 = 2.5.
    summary.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // With 31 samples the rank is ceil(30.69) = 31, the largest one; below 100 samples p99 equals
    // max.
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
    // A name in last place has no value and counts as absent.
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
    // Text that overflows an int fails the conversion and ends here too; the fallback itself is
    // not checked.
    if (!ok || value <= 0) {
        std::fprintf(stderr, "%s needs a positive whole number, not \"%s\"\n", qPrintable(name), qPrintable(*text));
        std::exit(2);
    }
    return value;
}

} // namespace bench
