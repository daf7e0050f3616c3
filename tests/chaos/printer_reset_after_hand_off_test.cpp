// Found by the chaos run: a printer that resets the connection part-way through a job, after the bridge has
// handed the job's last byte to the operating system. On loopback every job up to about a megabyte fits in
// the socket buffers at once; on a LAN the printer's small receive window leaves even more of a receipt in
// the bridge's send buffer. The send must not count as done until the printer has closed its side: a reset
// before that fails the job instead of acknowledging a ticket the printer kept only the start of.
#include "bridge/core/completion.h"
#include "bridge/printing/printer_service.h"
#include "devserver/printer_emulator.h"
#include "support/event_loop.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

TEST(PrinterResetAfterHandOff, AJobThePrinterCutsOffAfterTheLastWriteIsNotReportedAsSent)
{
    PrinterEmulator printer;
    ASSERT_TRUE(printer.listen(QHostAddress::LocalHost, 0));
    printer.setResetAfterBytes(32 * 1024);
    LanPrinterService service(QStringLiteral("127.0.0.1"), printer.port(QHostAddress::LocalHost));
    const QByteArray ticket(1024 * 1024, 'x');

    auto sending = std::make_shared<CompletionState<void>>();
    (void)detail::settleInto(service.send(ticket), sending);
    ASSERT_TRUE(spinUntil([&] { return sending->isDone() && printer.jobs().size() == 1; }, 10000));

    bool failed = false;
    try {
        sending->result();
    } catch (const std::exception &error) {
        failed = true;
        EXPECT_STREQ(error.what(), "The printer reset the connection before it had taken the whole job");
    }
    ASSERT_TRUE(printer.jobs()[0].resetByPrinter);
    ASSERT_LT(printer.jobs()[0].bytes.size(), ticket.size());
    EXPECT_TRUE(failed) << "send completed, but the printer kept " << printer.jobs()[0].bytes.size() << " of "
                        << ticket.size() << " bytes";
}
