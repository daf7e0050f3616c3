#include "netns_lab.h"
#include "namespace_printer.h"

#include "bridge/network/network_monitor.h"
#include "bridge/printing/reachability_probe.h"
#include "printing/loopback_printer.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

BridgePrinter printerAt(qint64 id, std::optional<QString> ip)
{
    BridgePrinter printer;
    printer.id = id;
    printer.ip = std::move(ip);
    return printer;
}

class NetnsReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsLab::refusal().isEmpty())
            GTEST_SKIP() << NetnsLab::refusal().toStdString();
        ASSERT_TRUE(NetnsLab::current());
        printer = std::make_unique<NamespacePrinter>(NetnsLab::current()->printers, 9100);
        ASSERT_EQ(printer->startError(), QString());
    }

    std::unique_ptr<NamespacePrinter> printer;
};

} // namespace

TEST_F(NetnsReachabilityTest, FindsEachPrinterOnItsOwnRoute)
{
    // The bridge namespace's own addresses, as the monitor lists them.
    const QStringList local = finishOnEventLoop(NetworkMonitor::readLocalIPv4Addresses(Scheduler::system()));
    ASSERT_EQ(local, (QStringList{NetnsLab::routedBridge, NetnsLab::silentBridge, NetnsLab::lanBridge}));

    // A short time-out keeps the silent printer's two waves short.
    ReachabilityProbe probe(300ms);
    const QList<BridgePrinter> printers = {
        printerAt(1, NetnsLab::lanPrinter),    // in the local /24
        printerAt(2, NetnsLab::routedPrinter), // only from 10.77.0.2, so only in the second wave
        printerAt(3, NetnsLab::silentPrinter), // answers nothing
        printerAt(4, std::nullopt),            // nothing to probe
    };
    QElapsedTimer clock;
    clock.start();
    const QList<BridgePrinter> result = finishOnEventLoop(probe.probe(printers));
    const qint64 tookMs = clock.elapsed();

    ASSERT_EQ(result.size(), 4);
    EXPECT_TRUE(result[0].reachable);
    ASSERT_TRUE(result[0].sourceAddress);
    EXPECT_TRUE(*result[0].sourceAddress == QHostAddress(NetnsLab::lanBridge) ||
                *result[0].sourceAddress == PrinterProbe::unbound())
        << result[0].sourceAddress->toString().toStdString();

    EXPECT_TRUE(result[1].reachable);
    EXPECT_EQ(result[1].sourceAddress, QHostAddress(NetnsLab::routedBridge));

    EXPECT_FALSE(result[2].reachable);
    EXPECT_FALSE(result[2].sourceAddress);
    // Two waves of 300 ms time-outs; Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(tookMs, 570) << "the silent printer must time out in both waves";

    EXPECT_FALSE(result[3].reachable);
    EXPECT_FALSE(result[3].sourceAddress);

    // What the printer saw: connections from the matching source address only, and not one byte.
    ASSERT_TRUE(spinUntil([&] {
        const auto seen = printer->connections();
        return seen.size() >= 3 && std::all_of(seen.begin(), seen.end(), [](const auto &c) { return c.closed; });
    }));
    for (const NamespacePrinter::Connection &connection : printer->connections()) {
        EXPECT_TRUE(connection.bytes.isEmpty());
        if (connection.local == QHostAddress(NetnsLab::lanPrinter))
            EXPECT_EQ(connection.peer, QHostAddress(NetnsLab::lanBridge));
        else
            EXPECT_EQ(connection.peer, QHostAddress(NetnsLab::routedBridge));
    }
}
