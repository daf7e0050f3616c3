/*
 * Sends jobs through LanPrinterService over real loopback sockets to simulated printers that read,
 * reset, stall or stay silent, and checks what arrives and which error comes out. Time-outs run on
 * a virtual clock that moves when a test advances it, while the sockets need the real event loop,
 * so some tests spin the loop first and then advance the clock. A connection that cannot open must
 * give PrinterUnreachable. A failure after that must give a different runtime_error, which is why
 * PrinterUnreachable is caught first.
 */
#include "bridge/printing/printer_service.h"

#include "printing/loopback_printer.h"
#include "support/virtual_time.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Multiplying by 31 alone would repeat every 256 bytes; adding i / 251 shifts the pattern. Byte 0
// is 0, but byte 256 is (7936 + 1) & 0xff = 1, so a lost or swapped block shows up in a
// comparison.
QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 251) & 0xff);
    return bytes;
}

quint16 closedPort()
{
    // Listening on port 0 lets the system pick a free port, which is read before the server goes
    // out of scope.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort(); // nobody listens once the server is gone
}

// A loopback port that never answers: its accept queue is full and nobody accepts, so the kernel drops
// every further connection request, as for a printer that is switched off.
class SilentPort {
public:
    // If a socket call fails or the filler does not connect, ready() stays false, so a test must
    // check it before it trusts the port.
    SilentPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address was zero-initialized, so bind gets port 0 and the system picks one;
        // getsockname then reads it back.
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // On Linux a backlog of 0 still leaves room for one completed connection. This one takes
        // that place and is not accepted, so later requests get no answer.
        filler_.connectToHost(QHostAddress::LocalHost, port_);
        filled_ = filler_.waitForConnected(2000);
    }
    ~SilentPort() { ::close(fd_); }

    bool ready() const { return filled_; }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    // A member, so that the connection filling the queue lives as long as the port does.
    QTcpSocket filler_;
    bool filled_ = false;
};

} // namespace

TEST(LanPrinterServiceTest, DeliversExactlyTheJobBytesThenCloses)
{
    // The receipt passes its length, 11, because it ends in a zero byte that a plain C string
    // would lose. The 3 MiB job makes the sender wait for the printer to drain the socket.
    const struct {
        const char *name;
        QByteArray job;
    } cases[] = {
        {"empty job: the connection opens and closes", QByteArray()},
        {"a receipt", QByteArray("\x1b@Hello\n\x1dV\x00", 11)},
        {"larger than the socket buffers", patternBytes(3 * 1024 * 1024)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPrinter printer;
        LanPrinterService service(QStringLiteral("127.0.0.1"), printer.port());
        finishOnEventLoop(service.send(c.job));

        // send can finish before the printer's side has accepted the connection. The count has to
        // be checked first, because waitUntilAllClosed returns true at once when there are no
        // connections.
        ASSERT_TRUE(spinUntil([&] { return printer.connections().size() == 1; }));
        ASSERT_TRUE(printer.waitUntilAllClosed());
        EXPECT_EQ(printer.connections()[0]->bytes.size(), c.job.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check
        // above gives the readable failure.
        EXPECT_TRUE(printer.connections()[0]->bytes == c.job);
    }
}

TEST(LanPrinterServiceTest, BindsTheConnectionToTheSourceAddress)
{
    LoopbackPrinter printer;
    LanPrinterService service(QStringLiteral("127.0.0.1"), printer.port(), QHostAddress(QStringLiteral("127.0.0.2")));
    finishOnEventLoop(service.send("ticket"));

    ASSERT_TRUE(spinUntil([&] { return printer.connections().size() == 1; }));
    EXPECT_EQ(printer.connections()[0]->peer, QHostAddress(QStringLiteral("127.0.0.2")));
}

TEST(LanPrinterServiceTest, AConnectionThatCannotOpenIsUnreachable)
{
    // Both rows aim at a closed port. In the second, binding the source fails before any
    // connection is tried, so the cause speaks of the address and not of a refusal. Only a
    // fragment is compared, because the rest of the text comes from the system.
    const struct {
        const char *name;
        quint16 port;
        std::optional<QHostAddress> source;
        const char *causeHas;
    } cases[] = {
        {"nobody listens", closedPort(), std::nullopt, "refused"},
        {"the source address is not this computer's", closedPort(), QHostAddress(QStringLiteral("10.255.0.1")),
         "address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LanPrinterService service(QStringLiteral("127.0.0.1"), c.port, c.source);
        try {
            finishOnEventLoop(service.send("ticket"));
            ADD_FAILURE() << "send succeeded";
        } catch (const PrinterUnreachable &error) {
            EXPECT_EQ(error.host, QStringLiteral("127.0.0.1"));
            EXPECT_TRUE(error.cause.contains(QLatin1String(c.causeHas), Qt::CaseInsensitive))
                << error.cause.toStdString();
            EXPECT_EQ(QString::fromUtf8(error.what()),
                      QStringLiteral("Could not reach the printer at 127.0.0.1 (") + error.cause + QStringLiteral(")"));
        }
    }
}

TEST(LanPrinterServiceTest, ASilentPrinterIsUnreachableAfterFiveSeconds)
{
    SilentPort silent;
    ASSERT_TRUE(silent.ready());
    auto scheduler = std::make_shared<VirtualScheduler>();
    LanPrinterService service(QStringLiteral("127.0.0.1"), silent.port(), std::nullopt, scheduler);

    Started<void> sending(service.send("ticket"));
    // 49 steps of 100 ms make 4.9 s, just short of the limit, and the step after the check reaches
    // 5.0 s.
    for (int step = 0; step < 49; ++step)
        scheduler->advance(100ms);
    EXPECT_FALSE(sending.isDone());

    scheduler->advance(100ms);
    ASSERT_TRUE(sending.isDone());
    try {
        sending.result();
        ADD_FAILURE() << "send succeeded";
    } catch (const PrinterUnreachable &error) {
        EXPECT_EQ(error.cause, QStringLiteral("Timed out after 5 s"));
    }
}

TEST(LanPrinterServiceTest, AResetDuringTheWriteFailsWithTheWriteError)
{
    LoopbackPrinter printer;
    // The job is 64 MiB, 1024 times this threshold, so the sender is still writing when the reset
    // arrives.
    printer.resetAfter = 64 * 1024;
    LanPrinterService service(QStringLiteral("127.0.0.1"), printer.port());

    try {
        finishOnEventLoop(service.send(QByteArray(64 * 1024 * 1024, '\x1b')));
        ADD_FAILURE() << "send succeeded";
    } catch (const PrinterUnreachable &error) {
        ADD_FAILURE() << "a write failure was reported as unreachable: " << error.what();
    } catch (const std::runtime_error &error) {
        // The wording of a reset depends on the system, so any text will do as long as there is
        // some.
        EXPECT_FALSE(QString::fromUtf8(error.what()).isEmpty());
    }
}

TEST(LanPrinterServiceTest, APrinterThatStopsTakingDataFailsTheJobAfterThirtySecondsWithoutProgress)
{
    LoopbackPrinter printer;
    // Must be set before the connection arrives, because accept() looks at it once per connection.
    printer.stopsReading = true;
    auto scheduler = std::make_shared<VirtualScheduler>();
    LanPrinterService service(QStringLiteral("127.0.0.1"), printer.port(), std::nullopt, scheduler);

    Started<void> sending(service.send(QByteArray(64 * 1024 * 1024, 'x')));
    // Let the socket buffers fill on the real loop; time stands still meanwhile.
    spinUntil([] { return false; }, 300);
    // The virtual clock has not moved since the send began, so the last progress counts as time
    // zero: 29 s is too early and 30 s is the limit.
    scheduler->advance(29s);
    EXPECT_FALSE(sending.isDone());
    scheduler->advance(1s);
    ASSERT_TRUE(sending.isDone());
    try {
        sending.result();
        ADD_FAILURE() << "send succeeded";
    } catch (const PrinterUnreachable &) {
        ADD_FAILURE() << "a stalled write was reported as unreachable";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "The printer took no data for 30 seconds");
    }
}

namespace {

// A printer whose TCP takes connections and bytes but which never reads, answers or closes: the kernel
// acknowledges what fits in the connection's receive buffer, and nothing else happens.
class NeverClosingPort {
public:
    NeverClosingPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port stays 0 unless all three calls succeed, and the test checks for that. No accept
        // is needed, since the kernel completes the handshake for connections in the backlog.
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~NeverClosingPort() { ::close(fd_); }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

} // namespace

TEST(LanPrinterServiceTest, AJobCountsAsSentOnceThePrinterClosesOrItsTcpHasAcknowledgedEveryByte)
{
    auto scheduler = std::make_shared<VirtualScheduler>();

    // A printer that closes its side after reading the job: done without any wait.
    LoopbackPrinter closing;
    LanPrinterService toClosing(QStringLiteral("127.0.0.1"), closing.port(), std::nullopt, scheduler);
    Started<void> first(toClosing.send("ticket"));
    // The clock is not advanced here, so finishing at all shows that the printer's close ended the
    // job and not the wait.
    ASSERT_TRUE(spinUntil([&] { return first.isDone(); }));
    EXPECT_NO_THROW(first.result());

    // A printer that never closes: once the short wait has passed, its TCP has acknowledged every byte.
    NeverClosingPort silent;
    ASSERT_NE(silent.port(), 0);
    LanPrinterService toSilent(QStringLiteral("127.0.0.1"), silent.port(), std::nullopt, scheduler);
    // 2000 bytes fit in the receive buffer, so the kernel can acknowledge the whole job although
    // nobody reads it.
    Started<void> second(toSilent.send(patternBytes(2000)));
    spinUntil([] { return false; }, 200);
    EXPECT_FALSE(second.isDone()) << "sent, but the printer has not closed and the wait has not passed";
    scheduler->advance(LanPrinterService::closeWait);
    // The wait ends on the virtual clock, but the loop is spun again in case the send still has
    // socket work to finish.
    ASSERT_TRUE(spinUntil([&] { return second.isDone(); }));
    EXPECT_NO_THROW(second.result());
}
