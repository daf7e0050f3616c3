// The runtime's jittered delays on virtual time: the retry after a failed refresh, the poll timer's first
// tick after a start or a push change, and the watchdog's first tick, each inside its range; and a hundred
// runtimes with different seeds spread out instead of coming back in step.
#include "support/runtime_fixture.h"

#include <algorithm>
#include <map>

using namespace std::chrono_literals;

namespace {

const BridgeApiException serverUnreachable(QStringLiteral("Could not reach the server."));

class BridgeRuntimeJitter : public RuntimeFixture {
protected:
    // The runtime again, drawing its delays from `source`.
    void drawFrom(std::shared_ptr<RandomSource> source)
    {
        random = std::move(source);
        runtime = std::make_unique<BridgeRuntime>(collaborators());
    }

    int count(const QString &call) const { return static_cast<int>(server->calls.count(call)); }

    // Advances in `step`s until `call` has been made once more; the time that took.
    Duration untilNext(const QString &call, Duration step = 100ms, Duration limit = 400s)
    {
        const int before = count(call);
        const Instant from = scheduler->monotonicNow();
        while (count(call) == before && scheduler->elapsedSince(from) < limit)
            scheduler->advance(step);
        return scheduler->elapsedSince(from);
    }

    struct Source {
        const char *name;
        std::shared_ptr<RandomSource> random;
    };
    static std::vector<Source> sources()
    {
        return {{"floor", RandomSource::fixed(0.0)},
                {"ceiling", RandomSource::fixed(1.0)},
                {"seed 7", RandomSource::seeded(7)},
                {"seed 8", RandomSource::seeded(8)}};
    }
};

// The largest number of values that fall into one slot of `slot`.
int peakPerSlot(const std::vector<Duration> &values, Duration slot)
{
    std::map<qint64, int> perSlot;
    for (Duration value : values)
        ++perSlot[value.count() / slot.count()];
    int peak = 0;
    for (const auto &[_, n] : perSlot)
        peak = std::max(peak, n);
    return peak;
}

} // namespace

TEST_F(BridgeRuntimeJitter, EachRetryWaitsBetweenOneSecondAndItsStepsCeiling)
{
    pair();
    givePrinter();
    const QList<Duration> ceilings = {5s, 15s, 30s, 60s, 120s, 300s, 300s};
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        drawFrom(source.random);
        server->sessionFailures.assign(ceilings.size(), serverUnreachable);
        startAndSettle();
        QList<Duration> waits;
        for (Duration ceiling : ceilings) {
            const QStringList retries = runtime->log().filter(QStringLiteral("Retrying in "));
            ASSERT_FALSE(retries.isEmpty());
            const QString announced = retries.first();
            const Duration wait = untilNext(QStringLiteral("session"));
            EXPECT_GE(wait, 1s);
            EXPECT_LE(wait, ceiling);
            // The log line gives the delay in whole seconds.
            const qint64 said = announced.section(QStringLiteral("Retrying in "), 1).chopped(2).toLongLong();
            EXPECT_LE(std::abs(said * 1000 - wait.count()), 600) << announced.toStdString();
            waits << wait;
        }
        if (std::string(source.name) == "floor") {
            EXPECT_EQ(waits, QList<Duration>(ceilings.size(), 1s));
        }
        if (std::string(source.name) == "ceiling") {
            EXPECT_EQ(waits, ceilings) << "at the ceiling the delays are 5, 15, 30, 60, 120, 300 s";
        }
        runToEnd(*scheduler, runtime->stop());
    }
}

TEST_F(BridgeRuntimeJitter, ThePollTimersFirstTickFallsBetweenATenthOfTheIntervalAndTheInterval)
{
    pair();
    givePrinter();
    enablePush();
    pushComesUp = false;
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        drawFrom(source.random);
        startAndSettle();
        // Push down after a start: the no-push interval, 20 s.
        const Duration phase = untilNext(QStringLiteral("pull"));
        EXPECT_GE(phase, 2s);
        EXPECT_LE(phase, 20s);
        EXPECT_EQ(untilNext(QStringLiteral("pull")), 20s) << "then every interval";

        // Push up: a drain at once, then the first tick within 12 to 120 s.
        pushes.back()->goesUp();
        settle();
        const Duration upPhase = untilNext(QStringLiteral("pull"));
        EXPECT_GE(upPhase, 12s);
        EXPECT_LE(upPhase, 120s);
        if (std::string(source.name) == "floor") {
            EXPECT_EQ(phase, 2s);
        }
        if (std::string(source.name) == "ceiling") {
            EXPECT_EQ(phase, 20s);
        }
        runToEnd(*scheduler, runtime->stop());
    }
}

TEST_F(BridgeRuntimeJitter, WhileTheServerFailsPollTicksComeBetweenOneAndTwoIntervalsApart)
{
    pair();
    givePrinter();
    enablePush();
    pushComesUp = false;
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        drawFrom(source.random);
        startAndSettle();
        server->pullFailures.assign(6, serverUnreachable);
        untilNext(QStringLiteral("pull"));
        ASSERT_EQ(runtime->currentStatus(), BridgeStatus::offline);
        for (int tick = 0; tick < 4; ++tick) {
            const Duration gap = untilNext(QStringLiteral("pull"));
            EXPECT_GE(gap, 20s);
            EXPECT_LE(gap, 40s);
        }
        server->pullFailures.clear();
        untilNext(QStringLiteral("pull"), 100ms, 60s);
        untilNext(QStringLiteral("pull"), 100ms, 60s);
        EXPECT_EQ(untilNext(QStringLiteral("pull")), 20s) << "answering again: every interval";
        runToEnd(*scheduler, runtime->stop());
    }
}

TEST_F(BridgeRuntimeJitter, TheWatchdogsFirstTickFallsWithinItsFirstMinute)
{
    pair();
    givePrinter();
    for (const Source &source : sources()) {
        SCOPED_TRACE(source.name);
        drawFrom(source.random);
        // Nothing ever succeeds: the first watchdog tick rebuilds.
        server->sessionFailures.assign(80, serverUnreachable);
        server->printersFailures.assign(80, serverUnreachable);
        startAndSettle();
        const Instant started = scheduler->monotonicNow();
        const QString rebuilding = QStringLiteral("Nothing has succeeded for 6m — rebuilding the connection.");
        while (runtime->log().filter(rebuilding).isEmpty() && scheduler->elapsedSince(started) < 61s)
            scheduler->advance(100ms);
        const Duration first = scheduler->elapsedSince(started);
        EXPECT_GE(first, 6s);
        EXPECT_LE(first, 60s);
        if (std::string(source.name) == "floor") {
            EXPECT_EQ(first, 6s);
        }
        runToEnd(*scheduler, runtime->stop());
        server->sessionFailures.clear();
        server->printersFailures.clear();
    }
}

// A hundred bridges that start (or lose their server) at the same moment: their first poll and their first
// retry are spread over the range, not lined up.
TEST_F(BridgeRuntimeJitter, AHundredRuntimesWithDifferentSeedsSpreadTheirPollsAndRetries)
{
    pair();
    givePrinter();
    std::vector<Duration> firstPolls;
    std::vector<Duration> firstRetries;
    for (quint64 seed = 1; seed <= 100; ++seed) {
        drawFrom(RandomSource::seeded(seed));
        server->sessionFailures.assign(1, serverUnreachable);
        startAndSettle();
        firstRetries.push_back(untilNext(QStringLiteral("session")));
        runToEnd(*scheduler, runtime->stop());
        startAndSettle();
        firstPolls.push_back(untilNext(QStringLiteral("pull")));
        runToEnd(*scheduler, runtime->stop());
    }
    // Within their ranges, and no more than a tenth of them in any one second, a twentieth in any 100 ms.
    EXPECT_GE(*std::min_element(firstPolls.begin(), firstPolls.end()), 2s);
    EXPECT_LE(*std::max_element(firstPolls.begin(), firstPolls.end()), 20s);
    EXPECT_LE(peakPerSlot(firstPolls, 1s), 10);
    EXPECT_LE(peakPerSlot(firstPolls, 100ms), 5);
    EXPECT_GE(*std::min_element(firstRetries.begin(), firstRetries.end()), 1s);
    EXPECT_LE(*std::max_element(firstRetries.begin(), firstRetries.end()), 5s);
    // Over 4 s a hundred retries average 2.5 per 100 ms.
    EXPECT_LE(peakPerSlot(firstRetries, 100ms), 8);
    std::sort(firstRetries.begin(), firstRetries.end());
    EXPECT_GE(firstRetries.back() - firstRetries.front(), 3500ms);
}
