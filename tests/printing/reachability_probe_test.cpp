/*
 * Checks how ReachabilityProbe finds the local address from which a printer can be reached, by
 * racing connection attempts in waves. In most tests FakeNetwork replaces the sockets: a test
 * registers answers, gives attempt() to the probe, advances the virtual clock and then reads the
 * log of what was tried and when. Single routes come first, then a whole printer list and a
 * changed time-out. The last test uses real loopback sockets and the system scheduler.
 */
#include "bridge/printing/reachability_probe.h"

#include "printing/loopback_printer.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;

namespace {

// An empty candidate means no binding and becomes "unbound", both as a key for answers and in the
// log. A route found that way is reported differently, as the address 0.0.0.0.
QString sourceName(const ReachabilityProbe::Candidate &source)
{
    return source ? source->toString() : QStringLiteral("unbound");
}

// Connection attempts on virtual time. Each (host, source) pair opens or fails after a set delay; a pair
// without an answer is silent and fails when the attempt's time-out runs out.
class FakeNetwork {
public:
    struct Attempt {
        QString host;
        QString source;
        Duration timeout;
        qint64 startedMs;
        // Empty while the attempt is still running.
        std::optional<qint64> endedMs;
    };

    // start_ reads scheduler_ and not the parameter, which has been moved from by then. This works
    // because scheduler_ is declared before start_.
    explicit FakeNetwork(std::shared_ptr<VirtualScheduler> scheduler)
        : scheduler_(std::move(scheduler)), start_(scheduler_->monotonicNow())
    {}

    // Must be called before the attempt starts, since run() looks the answer up once at its
    // beginning. A second call for the same pair replaces the first.
    void answer(const QString &host, const QString &source, bool opens, Duration after)
    {
        answers_[{host, source}] = {opens, after};
    }

    ReachabilityProbe::ConnectionAttempt attempt()
    {
        // The returned function holds a plain this pointer, so the network must outlive any probe
        // that uses it.
        return [this](QString host, ReachabilityProbe::Candidate source, Duration timeout) {
            return run(std::move(host), std::move(source), timeout);
        };
    }

    qint64 nowMs() const { return scheduler_->elapsedSince(start_).count(); }

    // "source@startMs" for every attempt, in the order they started.
    QStringList startedAttempts() const
    {
        QStringList list;
        for (const auto &attempt : attempts)
            list << attempt->source + QLatin1Char('@') + QString::number(attempt->startedMs);
        return list;
    }

    bool allEnded() const
    {
        return std::all_of(attempts.begin(), attempts.end(),
                           [](const auto &attempt) { return attempt->endedMs.has_value(); });
    }

    // Shared pointers, because run() writes the end time after its sleep, when later attempts may
    // have made the vector grow and move its elements.
    std::vector<std::shared_ptr<Attempt>> attempts;

private:
    struct Answer {
        bool opens;
        Duration after;
    };

    // The arguments are taken by value because the coroutine outlives the call that starts it. The
    // attempt is logged before the first suspension, so its start time is the moment of the call.
    QCoro::Task<bool> run(QString host, ReachabilityProbe::Candidate source, Duration timeout)
    {
        auto attempt = std::make_shared<Attempt>(Attempt{host, sourceName(source), timeout, nowMs(), std::nullopt});
        attempts.push_back(attempt);
        const auto found = answers_.find({host, attempt->source});
        const Answer answer = found != answers_.end() ? found->second : Answer{false, timeout};
        // An answer due exactly at the time-out is too late. With a time-out of 900 ms, an answer
        // after 40 ms ends the attempt at 40, while a pair without an answer sleeps the full 900
        // and fails.
        const bool inTime = answer.after < timeout;
        co_await scheduler_->sleep(inTime ? answer.after : timeout);
        attempt->endedMs = nowMs();
        co_return answer.opens &&inTime;
    }

    std::shared_ptr<VirtualScheduler> scheduler_;
    Instant start_;
    std::map<std::pair<QString, QString>, Answer> answers_;
};

ReachabilityProbe::AddressSource fixedAddresses(QStringList addresses, int *reads = nullptr)
{
    return [addresses, reads]() -> QCoro::Task<QStringList> {
        if (reads)
            ++*reads;
        // The list goes in as a parameter because a coroutine keeps its parameters but not its
        // lambda's captures. The outer lambda is no coroutine, so the read is counted as soon as
        // it is called.
        return [](QStringList list) -> QCoro::Task<QStringList> { co_return list; }(addresses);
    };
}

BridgePrinter printerAt(qint64 id, std::optional<QString> ip, bool reachable = false,
                        std::optional<QHostAddress> source = std::nullopt)
{
    BridgePrinter printer;
    printer.id = id;
    printer.name = QStringLiteral("Printer %1").arg(id);
    printer.ip = std::move(ip);
    printer.reachable = reachable;
    printer.sourceAddress = std::move(source);
    return printer;
}

class ReachabilityProbeTest : public ::testing::Test {
protected:
    // Declared before network, which is built from it and shares its clock.
    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
    FakeNetwork network{scheduler};

    ReachabilityProbe probeWith(QStringList localAddresses, int *reads = nullptr)
    {
        return ReachabilityProbe(900ms, 9100, scheduler, network.attempt(),
                                 fixedAddresses(std::move(localAddresses), reads));
    }
};

} // namespace

TEST_F(ReachabilityProbeTest, TriesTheLocalSlash24AndNoBindingFirstThenOtherPrivateAddresses)
{
    struct Row {
        QString source;
        bool opens;
        int afterMs;
    };
    // In the third case the unbound attempt is silent until 900 ms. The two private addresses then
    // start together; one fails at 950, the other opens at 900 + 200 = 1100, which decides. In the
    // fifth, the local address fails at 100, but the next wave still waits for the unbound attempt
    // to end at 900, and its single attempt fails at 1200.
    const struct {
        const char *name;
        QStringList localAddresses;
        QString host;
        std::vector<Row> answers;
        QStringList expectedAttempts;
        std::optional<QString> expectedRoute;
        int decidedAtMs;
    } cases[] = {
        {"the matching address wins over a failing unbound attempt",
         {"10.0.0.5", "192.168.1.20"},
         "192.168.1.50",
         {{"192.168.1.20", true, 30}, {"unbound", false, 10}},
         {"192.168.1.20@0", "unbound@0"},
         "192.168.1.20",
         30},
        {"no binding wins when it answers first",
         {"192.168.1.20"},
         "192.168.1.50",
         {{"unbound", true, 10}, {"192.168.1.20", true, 40}},
         {"192.168.1.20@0", "unbound@0"},
         "0.0.0.0",
         10},
        {"outside every /24: no binding, then every private address at once; a public one never",
         {"10.0.0.5", "192.168.1.20", "8.8.4.4"},
         "172.16.5.9",
         {{"10.0.0.5", false, 50}, {"192.168.1.20", true, 200}},
         {"unbound@0", "10.0.0.5@900", "192.168.1.20@900"},
         "192.168.1.20",
         1100},
        {"a host name matches no /24",
         {"192.168.1.20"},
         "printer.local",
         {{"unbound", true, 5}},
         {"unbound@0"},
         "0.0.0.0",
         5},
        {"nothing answers: none when the last attempt fails",
         {"192.168.1.20", "10.0.0.5"},
         "192.168.1.50",
         {{"192.168.1.20", false, 100}, {"10.0.0.5", false, 300}},
         {"192.168.1.20@0", "unbound@0", "10.0.0.5@900"},
         std::nullopt,
         1200},
        {"no local addresses: only the unbound attempt",
         {},
         "192.168.1.50",
         {{"unbound", true, 20}},
         {"unbound@0"},
         "0.0.0.0",
         20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock and network, so times count from 0 and the log starts
        // empty.
        auto localScheduler = std::make_shared<VirtualScheduler>();
        FakeNetwork localNetwork(localScheduler);
        for (const Row &row : c.answers)
            localNetwork.answer(c.host, row.source, row.opens, Duration(row.afterMs));
        // The probe's own address source can be empty, because findRoute is given the addresses
        // directly.
        const ReachabilityProbe probe(900ms, 9100, localScheduler, localNetwork.attempt(), fixedAddresses({}));

        Started<std::optional<QHostAddress>> route(probe.findRoute(c.host, c.localAddresses));
        // Stops 1 ms early to pin the moment of decision: a route due at 30 ms must be open at 29
        // and settled at 30.
        localScheduler->advance(Duration(c.decidedAtMs - 1));
        EXPECT_FALSE(route.isDone());
        localScheduler->advance(1ms);
        ASSERT_TRUE(route.isDone());
        const std::optional<QHostAddress> found = route.result();
        // Compared as text so that a failure shows readable addresses.
        EXPECT_EQ(found ? std::optional<QString>(found->toString()) : std::nullopt, c.expectedRoute);

        // Attempts still running when the race was decided run to their end and start nothing new.
        localScheduler->advance(5s);
        EXPECT_TRUE(localNetwork.allEnded());
        EXPECT_EQ(localNetwork.startedAttempts(), c.expectedAttempts);
    }
}

TEST_F(ReachabilityProbeTest, ProbesAllPrintersAtOnceAndKeepsTheirOrder)
{
    const QHostAddress lan(QStringLiteral("192.168.1.20"));
    network.answer("192.168.1.50", "192.168.1.20", true, 40ms);
    network.answer("192.168.1.70", "unbound", true, 10ms);
    int reads = 0;
    ReachabilityProbe probe = probeWith({"192.168.1.20"}, &reads);

    // The rows cover a stale source address to be replaced, a missing and a blank address, a
    // printer that has gone silent, and an address with spaces around it.
    const QList<BridgePrinter> printers = {
        printerAt(1, "192.168.1.50", false, QHostAddress(QStringLiteral("10.0.0.5"))),
        printerAt(2, std::nullopt),
        printerAt(3, "   ", true),
        printerAt(4, "192.168.1.60", true, lan), // silent now
        printerAt(5, " 192.168.1.70 "),
    };
    Started<QList<BridgePrinter>> probing(probe.probe(printers));
    // The answering printers are settled by 40 ms, but the list comes back as a whole, so the
    // silent printer holds it until its attempts time out at 900 ms.
    scheduler->advance(899ms);
    EXPECT_FALSE(probing.isDone());
    scheduler->advance(1ms);
    ASSERT_TRUE(probing.isDone());
    const QList<BridgePrinter> result = probing.result();

    ASSERT_EQ(result.size(), 5);
    for (qsizetype i = 0; i < result.size(); ++i)
        EXPECT_EQ(result[i].id, printers[i].id);
    EXPECT_TRUE(result[0].reachable);
    EXPECT_EQ(result[0].sourceAddress, lan);
    EXPECT_FALSE(result[1].reachable);
    EXPECT_FALSE(result[1].sourceAddress);
    EXPECT_TRUE(result[2].reachable); // nothing to probe: its flags stay
    EXPECT_FALSE(result[3].reachable);
    EXPECT_FALSE(result[3].sourceAddress);
    EXPECT_TRUE(result[4].reachable);
    EXPECT_EQ(result[4].sourceAddress, PrinterProbe::unbound());

    // The local addresses are read once for the whole list, not once for each printer.
    EXPECT_EQ(reads, 1);
    QStringList hosts;
    for (const auto &attempt : network.attempts) {
        // No second wave starts, as the one local address is in the same /24 as these hosts and
        // was used in the first.
        EXPECT_EQ(attempt->startedMs, 0) << attempt->host.toStdString();
        hosts << attempt->host;
    }
    // Each host was tried both bound and unbound, so it appears twice. Printers 2 and 3 are absent
    // because they have no address to try, and the last host appears without its spaces.
    hosts.removeDuplicates();
    EXPECT_EQ(hosts, (QStringList{"192.168.1.50", "192.168.1.60", "192.168.1.70"}));
}

TEST_F(ReachabilityProbeTest, ACopyWithAnotherTimeoutKeepsThePort)
{
    // The port differs from the fixture's 9100, so a copy that fell back to that number would be
    // noticed.
    const ReachabilityProbe probe(900ms, 9101, scheduler, network.attempt(), fixedAddresses({}));
    const auto copy = std::dynamic_pointer_cast<ReachabilityProbe>(probe.withTimeout(2500ms));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->port, 9101);

    // Without local addresses there is just the unbound attempt, so the log must hold one entry.
    // It gets no answer and therefore runs for the whole new time-out.
    Started<std::optional<QHostAddress>> route(copy->findRoute("192.168.1.50", {}));
    scheduler->advance(2500ms);
    ASSERT_TRUE(route.isDone());
    ASSERT_EQ(network.attempts.size(), 1u);
    EXPECT_EQ(network.attempts[0]->timeout, 2500ms);
}

TEST(ReachabilityProbeOnLoopbackTest, ConnectsFromEachCandidateAndWritesNothing)
{
    LoopbackPrinter printer;
    // An empty attempt function makes the probe open real connections, so this test runs in real
    // time.
    const ReachabilityProbe probe(900ms, printer.port(), Scheduler::system(), {}, fixedAddresses({"127.0.0.2"}));

    const std::optional<QHostAddress> route = finishOnEventLoop(probe.findRoute("127.0.0.1", {"127.0.0.2"}));
    ASSERT_TRUE(route);
    // Both attempts can succeed on loopback and either may finish first, so both routes are
    // accepted.
    EXPECT_TRUE(*route == QHostAddress(QStringLiteral("127.0.0.2")) || *route == PrinterProbe::unbound())
        << route->toString().toStdString();

    // Both candidates of the wave connected; neither sent a byte.
    ASSERT_TRUE(spinUntil([&] { return printer.connections().size() == 2; }));
    // Needs the count check before it, because with no connections it would return true at once.
    // The losing attempt must close its connection as well.
    ASSERT_TRUE(printer.waitUntilAllClosed());
    QList<QHostAddress> peers;
    for (const auto &connection : printer.connections()) {
        EXPECT_TRUE(connection->bytes.isEmpty());
        peers << connection->peer;
    }
    EXPECT_TRUE(peers.contains(QHostAddress(QStringLiteral("127.0.0.2"))));

    QTcpServer gone;
    gone.listen(QHostAddress::LocalHost, 0);
    // The port is read before closing, after which nothing listens on it and connections are
    // refused.
    const quint16 closedPort = gone.serverPort();
    gone.close();
    ReachabilityProbe refused(900ms, closedPort, Scheduler::system(), {}, fixedAddresses({}));
    const QList<BridgePrinter> result =
        finishOnEventLoop(refused.probe({printerAt(1, "127.0.0.1", true, PrinterProbe::unbound())}));
    ASSERT_EQ(result.size(), 1);
    EXPECT_FALSE(result[0].reachable);
    EXPECT_FALSE(result[0].sourceAddress);
}
