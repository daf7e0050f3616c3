#include "chaos_plan.h"

#include <algorithm>
#include <array>
#include <random>

using namespace std::chrono_literals;

namespace {

// The paths of the bridge API that faults are put on, with how often each is picked: the pull and the
// acknowledgements carry the jobs, so they get most.
const QString ackPath = QStringLiteral("/api/bridge/print/jobs/*/ack");

const std::vector<std::pair<QString, int>> faultPaths{
    {QStringLiteral("/api/bridge/print/pull"), 40},       {QStringLiteral("/api/bridge/print/jobs/*/ack"), 40},
    {QStringLiteral("/api/bridge/session"), 5},           {QStringLiteral("/api/bridge/printers"), 5},
    {QStringLiteral("/api/bridge/broadcasting/auth"), 5},
};

// How often each fault is picked. Push faults are rarer than the others: the push client backs off for
// longer after each failed attempt, and with a push fault every few seconds it would never be up at all.
const std::vector<std::pair<ChaosFault, int>> faultWeights{
    {ChaosFault::serverError, 30},   {ChaosFault::slowAnswer, 24},    {ChaosFault::pushDrop, 3},
    {ChaosFault::pushError, 2},      {ChaosFault::pushSilent, 2},     {ChaosFault::refusedAuth, 2},
    {ChaosFault::printerRefuse, 15}, {ChaosFault::printerSilent, 12}, {ChaosFault::printerReset, 10},
};

template<typename T>
const T &pickWeighted(const std::vector<std::pair<T, int>> &table, std::mt19937 &random)
{
    int total = 0;
    for (const auto &entry : table)
        total += entry.second;
    int roll = std::uniform_int_distribution<int>(0, total - 1)(random);
    for (const auto &entry : table) {
        if (roll < entry.second)
            return entry.first;
        roll -= entry.second;
    }
    return table.back().first;
}

Duration between(std::mt19937 &random, Duration low, Duration high)
{
    return Duration(std::uniform_int_distribution<qint64>(low.count(), high.count())(random));
}

bool isPrinterWindow(ChaosFault fault)
{
    return fault == ChaosFault::printerRefuse || fault == ChaosFault::printerSilent ||
           fault == ChaosFault::printerReset;
}

bool isPushWindow(ChaosFault fault)
{
    return fault == ChaosFault::pushSilent || fault == ChaosFault::refusedAuth;
}

} // namespace

QString chaosFaultName(ChaosFault fault)
{
    switch (fault) {
    case ChaosFault::serverError:
        return QStringLiteral("server 5xx answers");
    case ChaosFault::slowAnswer:
        return QStringLiteral("slow server answers");
    case ChaosFault::pushDrop:
        return QStringLiteral("dropped push sockets");
    case ChaosFault::pushError:
        return QStringLiteral("push errors with close");
    case ChaosFault::pushSilent:
        return QStringLiteral("silent push windows");
    case ChaosFault::refusedAuth:
        return QStringLiteral("refused authorisation windows");
    case ChaosFault::printerRefuse:
        return QStringLiteral("printer refusing windows");
    case ChaosFault::printerSilent:
        return QStringLiteral("printer silent windows");
    case ChaosFault::printerReset:
        return QStringLiteral("printer reset-mid-job windows");
    case ChaosFault::bridgeRestart:
        return QStringLiteral("bridge restarts (stop, then start)");
    case ChaosFault::bridgeKill:
        return QStringLiteral("bridge killed between printing and acknowledging (SIGKILL), then started");
    case ChaosFault::ackOutage:
        return QStringLiteral("acknowledgement outages (every acknowledgement 503, pulls answered)");
    }
    return {};
}

ChaosPlan ChaosPlan::make(const ChaosOptions &options)
{
    std::mt19937 random(options.seed);
    ChaosPlan plan;
    const Duration period = options.faultPeriod;

    // A large ticket goes with each reset window, and large tickets are slow to carry: a few of them.
    const int largeLimit = std::max(2, options.jobs / 40);
    int resetWindows = 0;

    // Faults about every 700 ms. Windows are short: a silent printer holds each job up to the transport's
    // connect time-out, and a long one would make the run about waiting rather than about faults.
    std::map<int, Duration> printerBusyUntil;
    Duration pushBusyUntil{0};
    // The first faults are one of each kind in a seeded order, so even a short run meets every kind.
    std::vector<ChaosFault> firstOfEach;
    for (const auto &[fault, weight] : faultWeights)
        firstOfEach.push_back(fault);
    std::shuffle(firstOfEach.begin(), firstOfEach.end(), random);
    size_t nextFirst = 0;
    Duration at = between(random, 200ms, 1200ms);
    // The last stretch stays calm so that the last jobs are not all caught by one window.
    const Duration lastStart = period - std::min<Duration>(period / 10, 2s);

    // Acknowledgement outages, one in each equal part of the period, placed by the seed within its part.
    // No other fault goes on the acknowledgements meanwhile (it would replace the outage on that path).
    const int outages = options.ackOutages.value_or(std::max<int>(1, int(period / 60s)));
    std::vector<ChaosEvent> outageEvents;
    for (int i = 0; i < outages; ++i) {
        ChaosEvent outage;
        outage.fault = ChaosFault::ackOutage;
        outage.path = ackPath;
        outage.status = 503;
        outage.length = std::clamp<Duration>(between(random, period / 10, period / 6), 2s, 20s);
        if (options.ackOutageLength)
            outage.length = std::min(*options.ackOutageLength, lastStart / outages);
        const Duration part = lastStart / outages;
        const Duration latest = std::max<Duration>(part * i, part * (i + 1) - outage.length);
        outage.at = between(random, part * i, latest);
        outageEvents.push_back(outage);
    }
    const auto inOutage = [&](Duration from, Duration length) {
        return std::any_of(outageEvents.begin(), outageEvents.end(), [&](const ChaosEvent &outage) {
            return from < outage.at + outage.length && from + length > outage.at;
        });
    };
    while (at < lastStart) {
        ChaosEvent event;
        event.at = at;
        event.fault = nextFirst < firstOfEach.size() ? firstOfEach[nextFirst] : pickWeighted(faultWeights, random);
        while (event.fault == ChaosFault::printerReset && resetWindows >= largeLimit)
            event.fault = pickWeighted(faultWeights, random);
        switch (event.fault) {
        case ChaosFault::serverError:
            event.path = pickWeighted(faultPaths, random);
            event.status = std::array{500, 502, 503}[std::uniform_int_distribution<int>(0, 2)(random)];
            event.times = std::uniform_int_distribution<int>(1, 3)(random);
            event.length = between(random, 1s, 4s);
            break;
        case ChaosFault::slowAnswer:
            event.path = pickWeighted(faultPaths, random);
            // Up to one and a half request time-outs: some answers come late, some never reach the bridge.
            event.delay = between(random, 100ms, options.requestTimeout * 3 / 2);
            event.times = std::uniform_int_distribution<int>(1, 2)(random);
            event.length = between(random, 1s, 4s);
            break;
        case ChaosFault::ackOutage:
        case ChaosFault::pushDrop:
        case ChaosFault::pushError:
            break;
        case ChaosFault::pushSilent:
        case ChaosFault::refusedAuth:
            event.length = between(random, 1s, 4s);
            break;
        case ChaosFault::printerRefuse:
            event.length = between(random, 300ms, 2500ms);
            break;
        case ChaosFault::printerSilent:
            event.length = between(random, 500ms, 2000ms);
            break;
        case ChaosFault::printerReset:
            event.length = between(random, 1s, 3s);
            break;
        case ChaosFault::bridgeRestart:
        case ChaosFault::bridgeKill:
            break;
        }
        // Nothing else on the acknowledgements during an outage, and no pull held back, which would leave
        // the run unable to tell whether the bridge saw the jobs it claimed.
        if ((event.path == ackPath || event.fault == ChaosFault::slowAnswer) && !event.path.isEmpty() &&
            inOutage(event.at, event.length + options.requestTimeout * 2)) {
            at += between(random, 50ms, 300ms);
            continue;
        }
        if (isPrinterWindow(event.fault)) {
            event.printer = std::uniform_int_distribution<int>(1, 2)(random);
            if (printerBusyUntil[event.printer] > at)
                event.printer = 3 - event.printer;
            if (printerBusyUntil[event.printer] > at) {
                at += between(random, 50ms, 300ms);
                continue;
            }
            printerBusyUntil[event.printer] = at + event.length;
            if (event.fault == ChaosFault::printerReset)
                ++resetWindows;
        }
        if (isPushWindow(event.fault)) {
            if (pushBusyUntil > at) {
                at += between(random, 50ms, 300ms);
                continue;
            }
            pushBusyUntil = at + event.length;
        }
        plan.events.push_back(event);
        if (nextFirst < firstOfEach.size() && event.fault == firstOfEach[nextFirst])
            ++nextFirst;
        at += between(random, 200ms, 1200ms);
    }

    for (const ChaosEvent &outage : outageEvents) {
        plan.events.insert(std::upper_bound(plan.events.begin(), plan.events.end(), outage,
                                            [](const ChaosEvent &a, const ChaosEvent &b) { return a.at < b.at; }),
                           outage);
    }

    for (int i = 0; i < options.restarts; ++i) {
        ChaosEvent restart;
        restart.at = between(random, period / 10, lastStart);
        restart.fault = ChaosFault::bridgeRestart;
        plan.events.insert(std::upper_bound(plan.events.begin(), plan.events.end(), restart,
                                            [](const ChaosEvent &a, const ChaosEvent &b) { return a.at < b.at; }),
                           restart);
    }

    for (int i = 0; i < options.kills; ++i) {
        ChaosEvent kill;
        kill.at = between(random, period / 20, lastStart);
        kill.fault = ChaosFault::bridgeKill;
        plan.events.insert(std::upper_bound(plan.events.begin(), plan.events.end(), kill,
                                            [](const ChaosEvent &a, const ChaosEvent &b) { return a.at < b.at; }),
                           kill);
    }

    // One large ticket for each reset window, queued as it opens.
    std::vector<ChaosJobPlan> jobs;
    for (const ChaosEvent &event : plan.events) {
        if (event.fault != ChaosFault::printerReset || int(jobs.size()) >= options.jobs)
            continue;
        jobs.push_back({event.at, 0, event.printer, options.largeTicketSize, true});
    }
    while (int(jobs.size()) < options.jobs) {
        ChaosJobPlan job;
        job.at = between(random, 0ms, period - 1ms);
        job.printer = std::uniform_int_distribution<int>(1, 2)(random);
        job.size = std::uniform_int_distribution<qsizetype>(options.smallTicketMin, options.smallTicketMax)(random);
        jobs.push_back(job);
    }
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const ChaosJobPlan &a, const ChaosJobPlan &b) { return a.at < b.at; });
    for (size_t i = 0; i < jobs.size(); ++i)
        jobs[i].number = int(i) + 1;
    plan.jobs = std::move(jobs);
    return plan;
}

std::map<ChaosFault, int> ChaosPlan::faultCounts() const
{
    std::map<ChaosFault, int> counts;
    for (const ChaosEvent &event : events)
        ++counts[event.fault];
    return counts;
}
