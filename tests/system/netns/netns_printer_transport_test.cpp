/*
 * Sends jobs through LanPrinterService to a listener in the printers' namespace and checks both
 * ends: how the send finished and which connections the listener recorded. The fixture starts that
 * listener on port 9100 before each test. One test covers delivery from a bound source address;
 * the other covers two ways to end in PrinterUnreachable, a missing route and a missing answer.
 */
#include "netns_lab.h"
#include "namespace_printer.h"

#include "bridge/printing/printer_service.h"
#include "printing/loopback_printer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class NetnsPrinterTransportTest : public ::testing::Test {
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

TEST_F(NetnsPrinterTransportTest, PrintsFromTheBoundSourceAddress)
{
    // The explicit length keeps the zero byte in the job; without it the array would end at the
    // first zero.
    const QByteArray job("\x1b@Table 4\n\x1dV\x00", 14);
    const struct {
        const char *name;
        QString host;
        QString source;
    } cases[] = {
        {"printer in the local /24", NetnsLab::lanPrinter, NetnsLab::lanBridge},
        {"printer reachable only from one address", NetnsLab::routedPrinter, NetnsLab::routedBridge},
    };
    // Each send finishes before the next begins, so connection 0 is the local printer's and
    // connection 1 the routed one's.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LanPrinterService service(c.host, 9100, QHostAddress(c.source));
        finishOnEventLoop(service.send(job));
    }

    // A finished send doesn't mean the listener has read everything; its bytes are complete once
    // the connection has closed.
    ASSERT_TRUE(spinUntil([&] {
        const auto seen = printer->connections();
        return seen.size() == 2 && seen[0].closed && seen[1].closed;
    }));
    const auto seen = printer->connections();
    EXPECT_EQ(seen[0].peer, QHostAddress(NetnsLab::lanBridge));
    EXPECT_EQ(seen[1].peer, QHostAddress(NetnsLab::routedBridge));
    EXPECT_EQ(seen[0].bytes, job);
    EXPECT_EQ(seen[1].bytes, job);
}

TEST_F(NetnsPrinterTransportTest, UnreachableWithoutTheRouteOrAnAnswer)
{
    // Without binding there is no route to the routed printer.
    LanPrinterService unbound(NetnsLab::routedPrinter, 9100);
    EXPECT_THROW(finishOnEventLoop(unbound.send("x")), PrinterUnreachable);

    // The silent printer takes the whole connect time-out, here on virtual time.
    auto scheduler = std::make_shared<VirtualScheduler>();
    LanPrinterService silent(NetnsLab::silentPrinter, 9100, std::nullopt, scheduler);
    Started<void> sending(silent.send("x"));
    // 49 steps of 100 ms make 4.9 s, just short of the 5 s time-out; the single step after the
    // loop reaches it.
    for (int step = 0; step < 49; ++step) {
        scheduler->advance(100ms);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(sending.isDone());
    scheduler->advance(100ms);
    ASSERT_TRUE(sending.isDone());
    try {
        // Rethrows the send's exception, so the next line runs only if the send succeeded.
        sending.result();
        ADD_FAILURE() << "the silent printer took the job";
    } catch (const PrinterUnreachable &error) {
        EXPECT_EQ(error.host, NetnsLab::silentPrinter);
        EXPECT_EQ(error.cause, QStringLiteral("Timed out after 5 s"));
    }
    EXPECT_TRUE(printer->connections().empty());
}
