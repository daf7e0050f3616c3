/*
 * Runs the printer emulator against real TCP connections on loopback addresses and checks what it
 * records and how it acts when told to refuse, hang, reset, jam or serve one client at a time. The
 * fixture has a printer listening before each test, and Sender plays the client. An accepted
 * connection appears in connections(), and one that brought bytes also in jobs(). Both ends live
 * in the same event loop, so nothing moves unless a test waits, and a fault is set before the
 * connection it is meant for.
 */
#include "devserver/printer_emulator.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QHostAddress kPrinterA(QStringLiteral("127.0.0.2"));
const QHostAddress kPrinterB(QStringLiteral("127.0.0.3"));
const QHostAddress kSender(QStringLiteral("127.0.0.1"));

// A sender the way the bridge is one: bound to a local address, it writes the bytes and closes.
struct Sender {
    // Destroying a Sender closes its socket, so keep it in scope for as long as the connection
    // matters.
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();

    // True only once connected. A refusal ends in UnconnectedState, while a timeout leaves the
    // attempt running in ConnectingState, which the silent printer's test looks for.
    bool connectTo(const QHostAddress &printer, quint16 port, int timeoutMs = 5000)
    {
        // Binding comes before connecting and fixes the source address that the printer records as
        // peerAddress.
        socket->bind(kSender);
        socket->connectToHost(printer, port);
        (void)QTest::qWaitFor([&] { return socket->state() != QAbstractSocket::ConnectingState; }, timeoutMs);
        return socket->state() == QAbstractSocket::ConnectedState;
    }

    void sendAndClose(const QByteArray &bytes)
    {
        socket->write(bytes);
        // Qt closes only after the buffered bytes are written, so nothing is cut off. With empty
        // bytes the connection just opens and closes.
        socket->disconnectFromHost();
    }
};

class PrinterEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion in SetUp makes GoogleTest skip the test body.
        ASSERT_TRUE(printer.listen(kPrinterA));
        port = printer.port(kPrinterA);
        ASSERT_NE(port, 0);
    }

    // Sends one job and waits until the printer has it all.
    void print(const QByteArray &bytes, const QHostAddress &address = kPrinterA)
    {
        // The spy must exist before the connection, or an early finish would go unseen. It reacts
        // to whichever connection ends first, so no other should be about to end.
        QSignalSpy finished(&printer, &PrinterEmulator::connectionFinished);
        Sender sender;
        // A failed assertion leaves this helper only; the calling test carries on.
        ASSERT_TRUE(sender.connectTo(address, printer.port(address)));
        sender.sendAndClose(bytes);
        ASSERT_TRUE(finished.wait(5000));
    }

    PrinterEmulator printer;
    quint16 port = 0;
};

} // namespace

TEST_F(PrinterEmulatorTest, EveryConnectionIsKeptWithItsAddressesAndEmptyOnesAreNotJobs)
{
    ASSERT_TRUE(printer.listen(kPrinterB, port)) << "a second printer on the same port of another address";
    // Explicit lengths keep the final zero byte, which a C string would lose. The total is 8 +
    // 70000 + 3 = 70011 bytes, more than one TCP segment holds, so the printer has to join pieces.
    const QByteArray receipt = QByteArray("\x1b@Hello\n", 8) + QByteArray(70000, 'x') + QByteArray("\x1dV\x00", 3);
    print(receipt);
    print(QByteArray()); // a reachability probe
    print("kitchen", kPrinterB);

    const auto &all = printer.connections();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].number, 1);
    EXPECT_EQ(all[0].localAddress, kPrinterA);
    EXPECT_EQ(all[0].localPort, port);
    EXPECT_EQ(all[0].peerAddress, kSender);
    EXPECT_EQ(all[0].bytes, receipt);
    EXPECT_TRUE(all[1].finished);
    EXPECT_TRUE(all[1].bytes.isEmpty());
    EXPECT_EQ(all[2].localAddress, kPrinterB);

    const auto jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].number, 1);
    // The second job is the third connection: the probe between them is recorded but is no job.
    EXPECT_EQ(jobs[1].bytes, "kitchen");
    EXPECT_FALSE(jobs[0].resetByPrinter);
}

TEST_F(PrinterEmulatorTest, JobsWithBytesAreWrittenToFilesAndCanBeForgotten)
{
    QTemporaryDir out;
    printer.setOutputDirectory(out.path());
    printer.setKeepReceived(false);
    print("first");
    print(QByteArray());
    print("third");

    EXPECT_TRUE(printer.connections().empty());
    const QStringList files = QDir(out.path()).entryList(QDir::Files, QDir::Name);
    // File names carry the connection's number, so the empty second connection uses up 0002
    // without leaving a file. Numbering goes on although received connections are not kept.
    ASSERT_EQ(files, QStringList({QStringLiteral("job-0001-127.0.0.2-%1.bin").arg(port),
                                  QStringLiteral("job-0003-127.0.0.2-%1.bin").arg(port)}));
    QFile third(QDir(out.path()).filePath(files[1]));
    ASSERT_TRUE(third.open(QIODevice::ReadOnly));
    EXPECT_EQ(third.readAll(), "third");
}

TEST_F(PrinterEmulatorTest, ARefusingPrinterTurnsConnectionsAwayAndTakesThemAgainOnTheSamePort)
{
    printer.setBehaviour(PrinterBehaviour::refuse);
    Sender refused;
    refused.socket->connectToHost(kPrinterA, port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // This error sets a refusal apart from a timeout and from a connection that was accepted and
    // then closed.
    EXPECT_EQ(refused.socket->error(), QAbstractSocket::ConnectionRefusedError);

    printer.setBehaviour(PrinterBehaviour::accept);
    EXPECT_EQ(printer.port(kPrinterA), port);
    print("back");
    EXPECT_EQ(printer.jobs().size(), 1u);
}

// Waits a fraction of a second of real time: the point is that the connection attempt does not complete.
TEST_F(PrinterEmulatorTest, ASilentPrinterLeavesConnectionAttemptsHanging)
{
    printer.setBehaviour(PrinterBehaviour::silent);
    Sender hanging;
    // 300 ms bounds the test; the attempt is neither accepted nor refused in that time.
    EXPECT_FALSE(hanging.connectTo(kPrinterA, port, 300));
    EXPECT_EQ(hanging.socket->state(), QAbstractSocket::ConnectingState);
    EXPECT_TRUE(printer.connections().empty()) << "the printer's own queue fillers are not connections";

    // Given up before the printer wakes, or the system could still complete this attempt and
    // print() could mistake its end for that of its own job.
    hanging.socket->abort();
    printer.setBehaviour(PrinterBehaviour::accept);
    print("awake");
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.jobs()[0].bytes, "awake");
}

TEST_F(PrinterEmulatorTest, AResetAfterSomeBytesCutsOffASenderThatIsStillWriting)
{
    printer.setResetAfterBytes(1000);
    Sender sender;
    ASSERT_TRUE(sender.connectTo(kPrinterA, port));
    // Far more than the socket buffers hold, so the sender is still writing when the reset comes.
    sender.socket->write(QByteArray(16 * 1024 * 1024, 'x'));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender.socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // UnknownSocketError is what Qt reports when nothing has failed, so this asks for some error
    // without fixing which.
    EXPECT_NE(sender.socket->error(), QAbstractSocket::UnknownSocketError);

    ASSERT_EQ(printer.connections().size(), 1u);
    EXPECT_TRUE(printer.connections()[0].finished);
    EXPECT_TRUE(printer.connections()[0].resetByPrinter);
    // Exactly the limit is kept, however much more had already arrived.
    EXPECT_EQ(printer.connections()[0].bytes.size(), 1000);

    // Zero does not switch the reset off: it resets a connection before any byte is kept.
    printer.setResetAfterBytes(0);
    Sender cutAtOnce;
    // The result is ignored, since the reset may come before or after the client sees itself
    // connected.
    cutAtOnce.connectTo(kPrinterA, port);
    cutAtOnce.socket->write("never printed");
    ASSERT_TRUE(QTest::qWaitFor([&] { return cutAtOnce.socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    ASSERT_EQ(printer.connections().size(), 2u);
    EXPECT_TRUE(printer.connections()[1].bytes.isEmpty());
    EXPECT_TRUE(printer.connections()[1].resetByPrinter);
}

TEST_F(PrinterEmulatorTest, AOneClientPrinterRefusesASecondConnectionWhileOneIsOpenOrJustClosed)
{
    printer.setClientLimit(ClientLimit::oneRefusing);
    Sender first;
    ASSERT_TRUE(first.connectTo(kPrinterA, port));
    // The system completes a handshake before the program accepts it, so being connected is not
    // enough; the printer must have taken the first client before the second tries.
    ASSERT_TRUE(QTest::qWaitFor([&] { return printer.connections().size() == 1; }, 5000));
    Sender whileOpen;
    EXPECT_FALSE(whileOpen.connectTo(kPrinterA, port));
    EXPECT_EQ(whileOpen.socket->error(), QAbstractSocket::ConnectionRefusedError);

    QSignalSpy finished(&printer, &PrinterEmulator::connectionFinished);
    first.sendAndClose("one");
    ASSERT_TRUE(finished.wait(5000));
    Sender justClosed;
    EXPECT_FALSE(justClosed.connectTo(kPrinterA, port)) << "within " << PrinterEmulator::justClosedRefusalMs << " ms";

    // Once the port is open again, the next client is served.
    std::unique_ptr<Sender> later;
    // The port is probed by connecting. Each turn replaces the Sender, which discards the refused
    // socket, and the one that gets through is kept for the job.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            later = std::make_unique<Sender>();
            return later->connectTo(kPrinterA, port);
        },
        5000));
    later->sendAndClose("two");
    ASSERT_TRUE(QTest::qWaitFor([&] { return printer.jobs().size() == 2; }, 5000));
    EXPECT_EQ(printer.jobs()[1].bytes, "two");
}

TEST_F(PrinterEmulatorTest, AOneClientPrinterThatQueuesServesTheSecondConnectionOnceTheFirstHasEnded)
{
    printer.setClientLimit(ClientLimit::oneQueueing);
    Sender first;
    ASSERT_TRUE(first.connectTo(kPrinterA, port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return printer.connections().size() == 1; }, 5000));
    Sender waiting;
    ASSERT_TRUE(waiting.connectTo(kPrinterA, port)) << "completed by the system, not yet taken";
    // These bytes wait in the system's buffers, since the printer has not accepted the connection
    // yet.
    waiting.sendAndClose("second");
    QTest::qWait(100);
    EXPECT_EQ(printer.connections().size(), 1u);

    first.sendAndClose("first");
    ASSERT_TRUE(QTest::qWaitFor([&] { return printer.jobs().size() == 2; }, 5000));
    EXPECT_EQ(printer.jobs()[0].bytes, "first");
    EXPECT_EQ(printer.jobs()[1].bytes, "second");
}

TEST_F(PrinterEmulatorTest, AJammedPrinterStopsReadingMidJobUntilTheJamIsCleared)
{
    // With a small receive buffer and a 4 MiB ticket, the system cannot swallow the rest of the
    // job and hide the jam.
    printer.setReceiveBufferSize(8 * 1024);
    printer.setJamAfterBytes(1000);
    QSignalSpy jammed(&printer, &PrinterEmulator::connectionJammed);
    Sender sender;
    ASSERT_TRUE(sender.connectTo(kPrinterA, port));
    const QByteArray ticket(4 * 1024 * 1024, 'j');
    sender.socket->write(ticket);
    ASSERT_TRUE(jammed.wait(5000));
    // The sender cannot hand over the whole ticket: the printer's window stays full.
    QTest::qWait(200);
    EXPECT_GT(sender.socket->bytesToWrite(), 0);
    EXPECT_LT(printer.connections()[0].bytes.size(), ticket.size());

    printer.clearJam();
    // Closing waits for the unsent bytes, so the remainder of the ticket still goes out once the
    // printer reads again.
    sender.socket->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return printer.jobs().size() == 1; }, 10000));
    EXPECT_EQ(printer.jobs()[0].bytes, ticket);
}
