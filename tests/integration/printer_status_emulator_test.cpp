// The status request against the printer emulator in each of its status modes, over real loopback sockets.
#include "bridge/printing/escpos_status_reader.h"
#include "devserver/printer_emulator.h"
#include "support/event_loop.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using PrinterCondition = PrinterStatus::Condition;
using StatusOutcome = StatusReading::Outcome;

const QHostAddress statusPrinterAddress(QStringLiteral("127.0.82.7"));

} // namespace

TEST(PrinterStatusEmulatorTest, EachStatusModeReadsAsWhatThePrinterWouldSay)
{
    PrinterEmulator printer;
    ASSERT_TRUE(printer.listen(statusPrinterAddress, 0));
    EscPosStatusReader reader(Scheduler::system(), printer.port(statusPrinterAddress));

    struct Case {
        PrinterStatusMode mode;
        StatusOutcome outcome;
        std::optional<PrinterCondition> condition;
    };
    for (const Case &c :
         {Case{PrinterStatusMode::ready, StatusOutcome::answered, PrinterCondition::ready},
          Case{PrinterStatusMode::paperNearEnd, StatusOutcome::answered, PrinterCondition::paperNearEnd},
          Case{PrinterStatusMode::paperEnd, StatusOutcome::answered, PrinterCondition::paperEnd},
          Case{PrinterStatusMode::coverOpen, StatusOutcome::answered, PrinterCondition::coverOpen},
          Case{PrinterStatusMode::offline, StatusOutcome::answered, PrinterCondition::offline},
          Case{PrinterStatusMode::error, StatusOutcome::answered, PrinterCondition::error},
          Case{PrinterStatusMode::feeding, StatusOutcome::answered, PrinterCondition::ready},
          Case{PrinterStatusMode::silent, StatusOutcome::noAnswer, std::nullopt},
          Case{PrinterStatusMode::garbage, StatusOutcome::malformed, std::nullopt}}) {
        SCOPED_TRACE(statusModeName(c.mode).toStdString());
        printer.setStatusMode(c.mode);
        const size_t before = printer.statusQueries().size();
        QElapsedTimer clock;
        clock.start();
        const StatusReading reading = finishOnEventLoop(reader.read(statusPrinterAddress.toString(), std::nullopt));
        const qint64 tookMs = clock.elapsed();

        EXPECT_EQ(reading.outcome, c.outcome);
        EXPECT_EQ(reading.status.has_value(), c.condition.has_value());
        if (reading.status && c.condition) {
            EXPECT_EQ(reading.status->condition, *c.condition);
        }
        // Closed before the call returns: the printer sees a finished connection that only asked.
        ASSERT_TRUE(spinUntil([&] { return printer.statusQueries().size() == before + 1; }, 5000));
        EXPECT_EQ(printer.statusQueries().back().statusRequests, 3);
        EXPECT_TRUE(printer.jobs().empty());
        if (c.outcome == StatusOutcome::noAnswer) {
            EXPECT_GE(tookMs, 290);
            EXPECT_LT(tookMs, 1000);
        }
    }
}

TEST(PrinterStatusEmulatorTest, ARefusedConnectionIsNotConnectedAndOneThatDoesNotOpenInTimeIsASilence)
{
    // A connection that takes longer than the limit to open costs the limit like a printer that does not
    // answer, so it counts as one: such a printer is left alone after a few.
    PrinterEmulator printer;
    ASSERT_TRUE(printer.listen(statusPrinterAddress, 0));
    EscPosStatusReader reader(Scheduler::system(), printer.port(statusPrinterAddress));
    for (const auto &[behaviour, outcome] : {std::pair{PrinterBehaviour::refuse, StatusOutcome::notConnected},
                                             std::pair{PrinterBehaviour::silent, StatusOutcome::noAnswer}}) {
        printer.setBehaviour(behaviour);
        QElapsedTimer clock;
        clock.start();
        const StatusReading reading = finishOnEventLoop(reader.read(statusPrinterAddress.toString(), std::nullopt));
        EXPECT_EQ(reading.outcome, outcome);
        EXPECT_LT(clock.elapsed(), 1000);
    }
    EXPECT_TRUE(printer.connections().empty());
}

TEST(PrinterStatusEmulatorTest, TheQuestionEndsWithThePrintersOwnCloseBeforeTheReadReturns)
{
    // A printer serving one client at a time takes the next connection only once this one has ended on its
    // side too.
    for (const ClientLimit limit : {ClientLimit::oneRefusing, ClientLimit::oneQueueing}) {
        PrinterEmulator printer;
        ASSERT_TRUE(printer.listen(statusPrinterAddress, 0));
        printer.setClientLimit(limit);
        EscPosStatusReader reader(Scheduler::system(), printer.port(statusPrinterAddress));
        const StatusReading reading = finishOnEventLoop(reader.read(statusPrinterAddress.toString(), std::nullopt));
        EXPECT_EQ(reading.outcome, StatusOutcome::answered);
        ASSERT_EQ(printer.statusQueries().size(), 1u) << "finished at the printer when the read returned";
        EXPECT_FALSE(printer.statusQueries()[0].resetByPrinter);
    }
}

TEST(PrinterStatusEmulatorTest, RequestsInsideAJobAreAnsweredAndTheJobStaysAJob)
{
    // A real printer answers real-time requests wherever they come; a job that carries one is still a job.
    PrinterEmulator printer;
    ASSERT_TRUE(printer.listen(statusPrinterAddress, 0));
    printer.setStatusMode(PrinterStatusMode::paperEnd);
    QTcpSocket socket;
    socket.connectToHost(statusPrinterAddress, printer.port(statusPrinterAddress));
    ASSERT_TRUE(socket.waitForConnected(5000));
    // Split inside the request, as TCP may deliver it.
    socket.write("ticket\x10", 7);
    socket.flush();
    ASSERT_TRUE(
        spinUntil([&] { return !printer.connections().empty() && printer.connections()[0].bytes.size() == 7; }, 5000));
    socket.write("\x04\x02more", 6);
    ASSERT_TRUE(spinUntil([&] { return socket.bytesAvailable() > 0; }, 5000));
    EXPECT_EQ(socket.readAll(), QByteArray("\x32", 1));
    socket.disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return printer.jobs().size() == 1; }, 5000));
    EXPECT_EQ(printer.jobs()[0].bytes, QByteArray("ticket\x10\x04\x02more", 13));
    EXPECT_TRUE(printer.statusQueries().empty());
}

TEST(PrinterStatusEmulatorTest, ModeNamesRoundTrip)
{
    for (const char *text : {"ready", "paper-near-end", "paper-end", "cover-open", "offline", "error", "feeding",
                             "recovering-error", "silent", "garbage"}) {
        const QString name = QString::fromLatin1(text);
        const std::optional<PrinterStatusMode> mode = statusModeFromName(name);
        ASSERT_TRUE(mode.has_value()) << name.toStdString();
        EXPECT_EQ(statusModeName(*mode), name);
    }
    EXPECT_FALSE(statusModeFromName(QStringLiteral("jammed")).has_value());
}
