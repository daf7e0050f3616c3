/*
 * Runs queue drains of the bridge runtime and checks what reached the printers, the server and the
 * log. A test scripts the server through pullAnswers and ackFailures, calls drainQueue(), and lets
 * runToEnd() drive the scheduler while that work finishes. It then reads deliveries, acks, status
 * and log(). Answers have to be queued before the drain starts, because the drain is what pulls
 * them.
 */
#include "support/runtime_fixture.h"

using namespace std::chrono_literals;

using BridgeRuntimePipeline = RuntimeFixture;

namespace {

BridgePrinter printerWithRoute(qint64 id, const QString &ip, std::optional<QHostAddress> source)
{
    BridgePrinter printer;
    printer.id = id;
    printer.ip = ip;
    printer.reachable = source.has_value();
    printer.sourceAddress = std::move(source);
    return printer;
}

} // namespace

TEST_F(BridgeRuntimePipeline, RoutesByPrinterIdOrElseByAddressAndNeverBindsToTheAnyAddress)
{
    const QHostAddress wifi(QStringLiteral("192.168.1.20"));
    const QHostAddress vpn(QStringLiteral("10.8.0.2"));
    runtime->printers = {printerWithRoute(1, QStringLiteral("192.168.1.50"), wifi),
                         printerWithRoute(2, QStringLiteral("192.168.1.50"), vpn),
                         printerWithRoute(3, QStringLiteral("10.9.0.9"), PrinterProbe::unbound()),
                         printerWithRoute(4, QStringLiteral("10.9.0.9"), vpn)};
    struct Case {
        const char *name;
        std::optional<qint64> printerId;
        QString address;
        std::optional<QHostAddress> expected;
    };
    // Printers 1 and 2 share one address and 3 and 4 another, so an id and an address can lead to
    // different routes. Id 2 gives the vpn source although printer 1 comes first for 192.168.1.50.
    // Id 3 expects no source although printer 4 at the same address has one: a named printer is
    // not swapped for its neighbour.
    for (const Case &c : {Case{"by id", 2, "192.168.1.50", vpn},
                          Case{"by id, the address is not consulted", 1, "10.9.0.9", wifi},
                          Case{"by address, first match", std::nullopt, "192.168.1.50", wifi},
                          Case{"unbound is passed over for the next match", std::nullopt, "10.9.0.9", vpn},
                          Case{"unbound only", 3, "10.9.0.9", std::nullopt},
                          Case{"unknown printer", 9, "192.168.1.99", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        PrintJob printJob = job(70, 0, c.address);
        printJob.printerId = c.printerId;
        server->pullAnswers.push_back({printJob});
        runtime->api = server;
        // The reachability result is written in by hand and stamped with the present time and
        // network key, so it belongs to this moment and this network.
        runtime->reachableIds = {1};
        runtime->reachabilityCheckedAt = scheduler->monotonicNow();
        runtime->reachabilityNetworkKey = monitor->current().key();
        // Emptied for each case, so that deliveries[0] is the one this case made.
        deliveries.clear();
        runToEnd(*scheduler, runtime->drainQueue().wait());
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].source, c.expected);
    }
    runtime->api.reset();
}

TEST_F(BridgeRuntimePipeline, AJobWithABlankAddressFailsWithoutAConnection)
{
    pair();
    givePrinter();
    startAndSettle();
    PrintJob blank = job(12, 1, QStringLiteral("   "));
    server->pullAnswers.push_back({blank});

    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_TRUE(deliveries.empty());
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_FALSE(server->acks[0].success);
    EXPECT_EQ(server->acks[0].error, QString("No reachable address for this printer."));
    EXPECT_EQ(runtime->log().first(), "09:00:00  Job 12 has no printer address");
    EXPECT_EQ(runtime->status, BridgeStatus::idle);
}

TEST_F(BridgeRuntimePipeline, AFailedAcknowledgementEndsTheDrainAndLeavesTheRestOnTheServer)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1), job(2)});
    // Two failures are queued, so a second attempt to acknowledge would fail as well.
    server->ackFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));
    server->ackFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));

    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_EQ(deliveries.size(), 1u) << "job 2 is not printed after job 1 could not be acknowledged";
    EXPECT_EQ(runtime->status, BridgeStatus::offline);
    EXPECT_EQ(runtime->lastError, QString("Could not reach the server."));
}

TEST_F(BridgeRuntimePipeline, BadJobBytesFailTheJobAndTheDrainGoesOn)
{
    pair();
    givePrinter();
    startAndSettle();
    PrintJob broken = job(3);
    // A space and '!' are outside the base64 alphabet, so strict decoding has to reject this text.
    broken.escpos = QStringLiteral("not base64!");
    server->pullAnswers.push_back({broken, job(4)});

    runToEnd(*scheduler, runtime->drainQueue().wait());

    ASSERT_EQ(server->acks.size(), 2u);
    EXPECT_FALSE(server->acks[0].success);
    EXPECT_FALSE(server->acks[0].unreachable);
    EXPECT_TRUE(server->acks[1].success);
    // Job 4 was handled after job 3 and the log has its newest line first, so job 3's line is at
    // index 1.
    EXPECT_TRUE(runtime->log().at(1).startsWith("09:00:00  Job 3 failed: "));
}
