#include "netns_lab.h"
#include "namespace_printer.h"

#include "bridge/network/network_monitor.h"
#include "printing/loopback_printer.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

class NetnsNetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsLab::refusal().isEmpty())
            GTEST_SKIP() << NetnsLab::refusal().toStdString();
        // Past the skip a missing lab is an error; the assertion returns before the next line
        // dereferences it.
        ASSERT_TRUE(NetnsLab::current());
        bridge = NetnsLab::current()->bridge;
    }

    // Runs `ip -n <bridge> <line>` for each line, one right after the other.
    void change(const QStringList &lines) const
    {
        for (const QString &line : lines)
            NetnsLab::ip(QStringList{"-n", bridge} + line.split(QLatin1Char(' ')));
    }

    QString bridge;
};

class Announcements {
public:
    explicit Announcements(NetworkMonitor &monitor)
    {
        QObject::connect(&monitor, &NetworkWatcher::changed, &monitor,
                         [this](const NetworkSnapshot &snapshot) { snapshots << snapshot; });
    }
    // The next snapshot announced, within five seconds.
    std::optional<NetworkSnapshot> next()
    {
        if (!spinUntil([&] { return !snapshots.isEmpty(); }, 5000))
            return std::nullopt;
        return snapshots.takeFirst();
    }
    QList<NetworkSnapshot> snapshots;
};

} // namespace

TEST_F(NetnsNetworkMonitorTest, AnnouncesEachChangeOnceAfterTheDebounce)
{
    NetworkMonitor monitor;
    QStringList announced;
    QObject::connect(&monitor, &NetworkWatcher::changed, &monitor,
                     [&announced](const NetworkSnapshot &snapshot) { announced << snapshot.key(); });
    finishOnEventLoop(monitor.start());
    const QString initial = QStringLiteral("ethernet|10.77.0.2,10.88.0.2,192.168.77.2");
    ASSERT_EQ(monitor.current().key(), initial);

    const struct {
        const char *name;
        QStringList commands;
        QString key;
    } steps[] = {
        {"an address added",
         {"addr add 192.168.77.3/24 dev lan0"},
         "ethernet|10.77.0.2,10.88.0.2,192.168.77.2,192.168.77.3"},
        {"the address removed", {"addr del 192.168.77.3/24 dev lan0"}, initial},
        // lan2 set down keeps its address, but nothing sent from it leaves: it counts no more.
        {"a burst of changes",
         {"addr add 192.168.77.4/24 dev lan0", "link set lan2 down", "addr add 192.168.77.5/24 dev lan0"},
         "ethernet|10.77.0.2,192.168.77.2,192.168.77.4,192.168.77.5"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        announced.clear();
        QElapsedTimer clock;
        clock.start();
        change(step.commands);
        ASSERT_TRUE(spinUntil([&] { return !announced.isEmpty(); }, 5000));
        // Not before the debounce delay (Qt's coarse timers may fire up to 5 % early).
        EXPECT_GE(clock.elapsed(), NetworkMonitor::debounceDelay.count() * 95 / 100);
        // Long enough for a second read to have come if the burst had not been merged.
        spinUntil([] { return false; }, 900);
        EXPECT_EQ(announced, QStringList{step.key});
        EXPECT_EQ(monitor.current().key(), step.key);
    }
    finishOnEventLoop(monitor.dispose());
}

TEST_F(NetnsNetworkMonitorTest, ALinkThatLosesItsCarrierCountsAsGoneAndIsNamed)
{
    // The peer of lan0 set down: lan0 keeps its address and stays up, but loses its carrier (IFF_RUNNING and
    // IFF_LOWER_UP off), as when a cable is pulled out.
    const QString printers = NetnsLab::current()->printers;
    NetworkMonitor monitor;
    Announcements announced(monitor);
    finishOnEventLoop(monitor.start());
    ASSERT_TRUE(monitor.current().addresses().contains(NetnsLab::lanBridge)) << monitor.current().key().toStdString();
    ASSERT_FALSE(monitor.current().linksDown().contains(QStringLiteral("lan0")));

    NetnsLab::ip({"-n", printers, "link", "set", "p0", "down"});
    std::optional<NetworkSnapshot> unplugged = announced.next();
    ASSERT_TRUE(unplugged);
    EXPECT_FALSE(unplugged->addresses().contains(NetnsLab::lanBridge)) << unplugged->key().toStdString();
    EXPECT_TRUE(unplugged->linksDown().contains(QStringLiteral("lan0")));
    EXPECT_EQ(unplugged->transports(), QStringList{"ethernet"}) << "lan1 still carries";
    // The probe no longer tries from the unplugged link's address.
    EXPECT_FALSE(
        finishOnEventLoop(NetworkMonitor::readLocalIPv4Addresses(Scheduler::system())).contains(NetnsLab::lanBridge));

    NetnsLab::ip({"-n", printers, "link", "set", "p0", "up"});
    std::optional<NetworkSnapshot> plugged = announced.next();
    ASSERT_TRUE(plugged);
    EXPECT_TRUE(plugged->addresses().contains(NetnsLab::lanBridge)) << plugged->key().toStdString();
    EXPECT_FALSE(plugged->linksDown().contains(QStringLiteral("lan0")));
    finishOnEventLoop(monitor.dispose());
}
