/*
 * Checks how the network monitor condenses connection types and interface addresses into a
 * snapshot, and when it announces a new one. Two fakes supply the inputs and can answer, throw or
 * hang; change events and direct refresh() calls both end in a read of them. Virtual time lets the
 * 400 ms wait after an event and the 3 s limit on a read be tested to the millisecond. A read
 * updates current() at once, while `announced` collects the keys that listeners hear of in a later
 * turn.
 */
#include "bridge/network/network_monitor.h"

#include "bridge/core/debug_output.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// An answer that comes at once, fails, or never comes until the fake goes away.
struct FakeAnswer {
    std::optional<QString> error;
    // Looked at before `error`, so an answer with both set would hang first and throw once the
    // gate opens.
    bool hangs = false;
};

class FakeConnectivity final : public Connectivity {
public:
    // Opening the gate lets reads that still hang resume and finish, instead of staying suspended
    // after the fake is gone.
    ~FakeConnectivity() override { gate_->succeed(); }

    QCoro::Task<QStringList> connectionTypes() override
    {
        ++queries;
        // Copied before the wait, so a read that hangs later returns what was set when it was
        // asked, even if the test has changed the fields since.
        const QStringList answer = types;
        const FakeAnswer how = query;
        if (how.hangs)
            co_await CompletionAwaiter<void>(gate_);
        if (how.error)
            throw std::runtime_error(how.error->toStdString());
        co_return answer;
    }

    void startListening() override
    {
        // Counted before the possible throw, so a failed attempt counts too, while `listening`
        // stays false.
        ++listens;
        if (listenError)
            throw std::runtime_error(listenError->toStdString());
        listening = true;
    }
    void stopListening() override { listening = false; }

    // Emits whether or not `listening` is set; it is up to the monitor whether an event has any
    // effect.
    void announceChange() { Q_EMIT changed(); }
    void announceError(const QString &error) { Q_EMIT failed(error); }

    QStringList types{QStringLiteral("wifi")};
    FakeAnswer query;
    std::optional<QString> listenError;
    int queries = 0;
    int listens = 0;
    bool listening = false;

private:
    std::shared_ptr<CompletionState<void>> gate_ = std::make_shared<CompletionState<void>>();
};

class FakeInterfaces {
public:
    ~FakeInterfaces() { gate_->succeed(); }

    NetworkMonitor::InterfaceLister lister()
    {
        // The lister keeps a pointer to this fake, so the fake must outlive a monitor that may
        // still call it.
        return [this] { return list(); };
    }

    QStringList addresses{QStringLiteral("192.168.1.20")};
    QStringList linksDown;
    FakeAnswer listing;

private:
    QCoro::Task<NetworkMonitor::InterfaceListing> list()
    {
        NetworkMonitor::InterfaceListing answer;
        for (const QString &address : addresses)
            answer.addresses << QHostAddress(address);
        answer.linksDown = linksDown;
        const FakeAnswer how = listing;
        if (how.hangs)
            co_await CompletionAwaiter<void>(gate_);
        if (how.error)
            throw std::runtime_error(how.error->toStdString());
        co_return answer;
    }

    std::shared_ptr<CompletionState<void>> gate_ = std::make_shared<CompletionState<void>>();
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    NetworkMonitorTest()
    {
        // Connected before a test calls start(), so an announcement of the first snapshot would
        // show up in the list.
        QObject::connect(&monitor, &NetworkWatcher::changed, &monitor,
                         [this](const NetworkSnapshot &snapshot) { announced << snapshot.key(); });
    }

    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>();
    FakeInterfaces interfaces;
    // Declared after the scheduler and both fakes: it is built from them, and being destroyed
    // before them it never holds a lister whose fake has gone.
    NetworkMonitor monitor{scheduler, connectivity, interfaces.lister()};
    QStringList announced;
};

} // namespace

TEST(NetworkSnapshotTest, PrivateAddresses)
{
    // The rows sit on the edges of the ranges: 172.16 to 172.31 and 100.64 to 100.127 are private,
    // while 172.15, 172.32 and 100.128 are just outside. Short forms such as "10.1" do not count
    // as addresses, although some parsers accept them.
    const struct {
        const char *address;
        bool isPrivate;
    } cases[] = {
        {"10.1.2.3", true},    {"192.168.0.1", true}, {"172.16.0.1", true},  {"172.31.255.1", true},
        {"100.64.0.1", true},  {"100.70.1.2", true},  {"100.127.9.9", true}, {"100.128.0.1", false},
        {"172.15.0.1", false}, {"172.32.0.1", false}, {"11.0.0.1", false},   {"192.169.1.1", false},
        {"10.0.1", false},     {"10.1", false},       {"ten.0.0.1", false},  {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetworkSnapshot::isPrivateV4(QString::fromLatin1(c.address)), c.isPrivate) << c.address;
    EXPECT_EQ(offlineSnapshot.toString(), QStringLiteral("NetworkSnapshot(offline)"));
}

TEST_F(NetworkMonitorTest, CondensesTypesAndAddressesIntoAKey)
{
    const struct {
        QStringList types;
        QStringList addresses;
        const char *key;
        bool online;
        bool localNetwork;
    } cases[] = {
        {{"none"}, {}, "offline", false, false},
        {{}, {"127.0.0.1", "::1"}, "offline", false, false},
        {{"none"}, {"169.254.7.9"}, "offline", false, false},
        {{"wifi", "ethernet"},
         {"192.168.1.20", "127.0.0.1", "10.0.0.5"},
         "ethernet,wifi|10.0.0.5,192.168.1.20",
         true,
         true},
        {{"ethernet", "wifi"}, {"10.0.0.5", "192.168.1.20"}, "ethernet,wifi|10.0.0.5,192.168.1.20", true, true},
        {{"wifi"}, {}, "wifi|", false, false},
        {{}, {"192.168.1.20"}, "|192.168.1.20", true, true},
        {{"ethernet"}, {"192.168.1.9", "192.168.1.10"}, "ethernet|192.168.1.10,192.168.1.9", true, true},
        {{"ethernet"}, {"10.0.0.5", "10.0.0.5"}, "ethernet|10.0.0.5,10.0.0.5", true, true},
        {{"mobile", "none"}, {"100.128.0.1"}, "mobile|100.128.0.1", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        connectivity->types = c.types;
        interfaces.addresses = c.addresses;
        const NetworkSnapshot snapshot = runToEnd(*scheduler, monitor.refresh());
        EXPECT_EQ(snapshot.key(), QString::fromLatin1(c.key));
        EXPECT_EQ(snapshot.isOnline(), c.online);
        EXPECT_EQ(snapshot.hasLocalNetwork(), c.localNetwork);
        EXPECT_EQ(monitor.current().key(), snapshot.key());
    }
}

TEST_F(NetworkMonitorTest, ABurstOfEventsMakesOneReadAndOneLaterAnnouncement)
{
    runToEnd(*scheduler, monitor.start());
    EXPECT_EQ(monitor.current().key(), QStringLiteral("wifi|192.168.1.20"));
    EXPECT_TRUE(announced.isEmpty()); // the first snapshot is not announced
    ASSERT_TRUE(connectivity->listening);
    ASSERT_EQ(connectivity->queries, 1);

    interfaces.addresses = {"192.168.1.20", "10.8.0.2"};
    // Each event starts the 400 ms wait again. The events come at 0, 150 and 300 ms, so the read
    // is due at 700 ms: at 699 ms there is still one query, a millisecond later there are two.
    connectivity->announceChange();
    scheduler->advance(150ms);
    connectivity->announceChange();
    scheduler->advance(150ms);
    connectivity->announceChange();
    scheduler->advance(399ms);
    EXPECT_EQ(connectivity->queries, 1);
    scheduler->advance(1ms);
    EXPECT_EQ(connectivity->queries, 2);
    EXPECT_EQ(announced, QStringList{"wifi|10.8.0.2,192.168.1.20"});

    // A read made directly: `current` changes at once, listeners hear of it in a later turn.
    connectivity->types = {"ethernet"};
    Started<NetworkSnapshot> refreshing(monitor.refresh());
    ASSERT_TRUE(refreshing.isDone());
    EXPECT_EQ(monitor.current().key(), QStringLiteral("ethernet|10.8.0.2,192.168.1.20"));
    EXPECT_EQ(announced.size(), 1);
    scheduler->runPending();
    EXPECT_EQ(announced.size(), 2);

    // The same network again: returned, not announced.
    EXPECT_EQ(runToEnd(*scheduler, monitor.refresh()).key(), QStringLiteral("ethernet|10.8.0.2,192.168.1.20"));
    EXPECT_EQ(announced.size(), 2);
    runToEnd(*scheduler, monitor.dispose());
}

TEST_F(NetworkMonitorTest, PlatformFailuresAreAbsorbed)
{
    // A failed or hanging connectivity query counts as no types and logs nothing; a failed or
    // hanging listing counts as no addresses and logs a line. In both cases the other half of the
    // snapshot is kept.
    const struct {
        const char *name;
        FakeAnswer query;
        FakeAnswer listing;
        const char *key;
        QStringList lines;
        int takesMs;
    } cases[] = {
        {"connectivity query fails", {"no service", false}, {}, "|192.168.1.20", {}, 0},
        {"connectivity query hangs", {std::nullopt, true}, {}, "|192.168.1.20", {}, 3000},
        {"interface listing fails", {}, {"boom", false}, "wifi|", {"[network] could not list interfaces: boom"}, 0},
        {"interface listing hangs",
         {},
         {std::nullopt, true},
         "wifi|",
         {"[network] could not list interfaces: Timed out after 3 s"},
         3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto localScheduler = std::make_shared<VirtualScheduler>();
        auto localConnectivity = std::make_shared<FakeConnectivity>();
        FakeInterfaces localInterfaces;
        localConnectivity->query = c.query;
        localInterfaces.listing = c.listing;
        NetworkMonitor localMonitor(localScheduler, localConnectivity, localInterfaces.lister());
        // Created anew for each case, so the lines compared below come from that case alone.
        DebugCapture debug;

        Started<NetworkSnapshot> reading(localMonitor.refresh());
        if (c.takesMs > 0) {
            // Stops one millisecond short of the limit, at 2999 ms, where the read must still be
            // waiting; the next step reaches 3000 ms and ends it.
            localScheduler->advance(Duration(c.takesMs - 1));
            EXPECT_FALSE(reading.isDone());
        }
        localScheduler->advance(1ms);
        ASSERT_TRUE(reading.isDone());
        EXPECT_EQ(reading.result().key(), QString::fromLatin1(c.key));
        EXPECT_EQ(debug.lines(), c.lines);
    }
}

TEST_F(NetworkMonitorTest, ProblemsWithChangeEventsAreLoggedAndRefreshStillWorks)
{
    DebugCapture debug;
    runToEnd(*scheduler, monitor.start());
    connectivity->announceError(QStringLiteral("netlink: No buffer space"));
    interfaces.addresses = {"10.0.0.7"};
    connectivity->announceChange();
    scheduler->advance(400ms);
    EXPECT_EQ(debug.lines(), QStringList{"[network] connectivity stream: netlink: No buffer space"});
    EXPECT_EQ(announced, QStringList{"wifi|10.0.0.7"}); // still listening after the error
    runToEnd(*scheduler, monitor.dispose());

    auto deaf = std::make_shared<FakeConnectivity>();
    deaf->listenError = QStringLiteral("netlink socket: Permission denied");
    NetworkMonitor withoutEvents(scheduler, deaf, interfaces.lister());
    QStringList heard;
    QObject::connect(&withoutEvents, &NetworkWatcher::changed, &withoutEvents,
                     [&heard](const NetworkSnapshot &snapshot) { heard << snapshot.key(); });
    // Drops the stream error logged by the first monitor, which would otherwise be part of the
    // next comparison.
    debug.clear();
    // Start succeeds although listening failed, and it still takes the first snapshot, which is
    // the one query counted below.
    runToEnd(*scheduler, withoutEvents.start());
    EXPECT_EQ(debug.lines(), QStringList{"[network] connectivity unavailable: netlink socket: Permission denied"});

    interfaces.addresses = {"10.0.0.8"};
    deaf->announceChange(); // nobody listens
    // Well past the 400 ms wait, so a read caused by the event would have happened by now.
    scheduler->advance(1s);
    EXPECT_EQ(deaf->queries, 1);
    runToEnd(*scheduler, withoutEvents.refresh());
    EXPECT_EQ(heard, QStringList{"wifi|10.0.0.8"});
}

TEST_F(NetworkMonitorTest, DisposeStopsListeningAndAnnouncing)
{
    Started<void> first(monitor.start());
    // A second start while the monitor is already started completes as well, but does not listen
    // again.
    Started<void> second(monitor.start());
    scheduler->runPending();
    ASSERT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(connectivity->listens, 1);

    interfaces.addresses = {"10.0.0.9"};
    connectivity->announceChange();
    // Halfway through the 400 ms wait, so dispose() meets a read that is scheduled but has not
    // begun.
    scheduler->advance(200ms);
    runToEnd(*scheduler, monitor.dispose());
    EXPECT_FALSE(connectivity->listening);
    scheduler->advance(1s);
    EXPECT_EQ(connectivity->queries, 1); // the pending read was cancelled

    // Reads still update `current`, but nothing is announced any more.
    EXPECT_EQ(runToEnd(*scheduler, monitor.refresh()).key(), QStringLiteral("wifi|10.0.0.9"));
    EXPECT_EQ(monitor.current().key(), QStringLiteral("wifi|10.0.0.9"));
    EXPECT_TRUE(announced.isEmpty());
}
