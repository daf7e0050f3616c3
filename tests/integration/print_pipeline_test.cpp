// A runtime against the reference server and a printer emulator on loopback, over real HTTP and TCP.
#include "bridge/core/scheduler.h"
#include "bridge/server/bridge_api_client.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/printing/escpos_status_reader.h"
#include "bridge/server/pairing_service.h"
#include "bridge/printing/printer_service.h"
#include "bridge/printing/reachability_probe.h"
#include "bridge/server/reverb_push.h"
#include "bridge/settings/settings_store.h"
#include "devserver/dev_server.h"
#include "devserver/printer_emulator.h"
#include "devserver/realtime_service.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/bridge_runtime_test_access.h"
#include "support/fake_collaborators.h"
#include "support/virtual_scheduler.h"
#include "support/virtual_time.h"
#include "tools/sample_receipt.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Printers live on their own loopback address at port 9100, as on a shop's network. Each test takes an
// address of its own, since the test runner starts tests side by side.
QHostAddress addressForThisTest()
{
    const QByteArray name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return QHostAddress(QStringLiteral("127.0.81.%1").arg(1 + qHash(name) % 250));
}

class PrintPipeline : public ::testing::Test {
protected:
    PrintPipeline()
    {
        SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))),
                           std::make_shared<MemorySecureStore>());
        server.start(QHostAddress::LocalHost, 0);
        realtime.start(QHostAddress::LocalHost, 0);
        printers_ok = printer.listen(kitchenAddress, 9100);
        server.state().addPrinter(
            DevPrinter{1, QStringLiteral("Kitchen"), std::nullopt, kitchenAddress.toString(), 80});
        QObject::connect(&server, &DevServer::requestArrived, &server,
                         [this](const QString &method, const QString &path) {
                             if (method == QStringLiteral("POST") && path == QStringLiteral("/api/bridge/print/pull"))
                                 ++pulls;
                         });

        const QString code = server.state().pairingCodes.issue();
        finishOnEventLoop(PairingService().pair(code, QStringLiteral("Till"), server.url().toString()));

        RuntimeCollaborators collaborators;
        collaborators.scheduler = Scheduler::system();
        collaborators.monitor = std::make_shared<FakeNetworkWatcher>();
        // Loopback printers answer at once; the longer bound only keeps a loaded machine (the test runner
        // runs tests side by side) from taking a slow event loop for a silent printer.
        collaborators.probe = std::make_shared<ReachabilityProbe>(
            std::chrono::seconds(5), ReachabilityProbe::defaultPort, collaborators.scheduler,
            ReachabilityProbe::ConnectionAttempt{}, []() -> QCoro::Task<QStringList> { co_return QStringList{}; });
        collaborators.printerFactory = makeLanPrinterFactory(collaborators.scheduler);
        collaborators.apiFactory = [](const QString &url, const QString &token) {
            return std::make_shared<BridgeApiClient>(url, token);
        };
        // The live connection's back-off runs on virtual time, so a reconnect needs no real wait.
        collaborators.pushFactory = makeReverbPushFactory(pushTime);
        runtime = std::make_unique<BridgeRuntime>(collaborators);
    }

    ~PrintPipeline() override
    {
        finishOnEventLoop(runtime->stop());
        // The stop does not wait for every piece of work (a probe that follows a refused job, say): the
        // runtime goes only once none of it runs, as the bridge's own reload lets go of one. Work left
        // suspended here would resume on a freed runtime inside a later test.
        finishOnEventLoop(runtime->quiesced());
        SettingsStore::use(nullptr, nullptr);
    }

    void SetUp() override
    {
        ASSERT_TRUE(printers_ok) << "cannot listen on " << kitchenAddress.toString().toStdString() << ":9100";
    }

    // An outcome's log line is written once the server has answered its acknowledgement, a moment after
    // the server's record changed: waits for the line instead of looking once.
    bool logged(const QString &line, int limitMs = 5000)
    {
        return spinUntil([&] { return !runtime->log().filter(line).isEmpty(); }, limitMs);
    }

    QueuedJob jobRecord(int id)
    {
        for (const QueuedJob &job : server.state().jobs.jobs()) {
            if (job.id == id)
                return job;
        }
        return {};
    }

    const QHostAddress kitchenAddress = addressForThisTest();
    QTemporaryDir configDir;
    DevServer server;
    RealtimeService realtime{server, RealtimeOptions{QStringLiteral("1"), QStringLiteral("test-key"), "test-secret"}};
    std::shared_ptr<VirtualScheduler> pushTime = std::make_shared<VirtualScheduler>();
    PrinterEmulator printer;
    bool printers_ok = false;
    int pulls = 0;
    std::unique_ptr<BridgeRuntime> runtime;
};

} // namespace

TEST_F(PrintPipeline, AQueuedJobReachesThePrinterByteForByteAndIsAcknowledgedAsPrinted)
{
    finishOnEventLoop(runtime->start());
    ASSERT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    ASSERT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});

    const QByteArray receipt = sampleReceipt();
    const int id = server.state().queueJob(1, QString::fromLatin1(receipt.toBase64()));
    finishOnEventLoop(runtime->drainQueue().wait());

    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.jobs()[0].bytes, receipt);
    EXPECT_EQ(printer.jobs()[0].localAddress, kitchenAddress);
    // Each outcome travels on its own once its ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(id).state == JobState::printed; }, 5000));
    EXPECT_TRUE(logged(QStringLiteral("Printed job %1").arg(id)));
    EXPECT_EQ(runtime->log().filter(QStringLiteral("Printed job %1").arg(id)).size(), 1);
}

TEST_F(PrintPipeline, ADrainTakesAtMostFiveJobsAndConcurrentRequestsShareOnePull)
{
    finishOnEventLoop(runtime->start());
    ASSERT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    // The drain the new push connection started ends first, so the requests below meet no running drain
    // (one whose pull had already gone out would rightly be followed by another).
    finishOnEventLoop(runtime->drainQueue().wait());
    ASSERT_FALSE(runtime->isDraining());
    // Queued without push notices: the only drains are this test's own.
    for (int i = 0; i < 7; ++i)
        server.state().jobs.add(1, QString::fromLatin1(QByteArray("ticket ").append(QByteArray::number(i)).toBase64()),
                                QStringLiteral("receipt"));
    pulls = 0;

    const SharedPending<> first = runtime->drainQueue();
    const SharedPending<> second = runtime->drainQueue();
    const SharedPending<> third = runtime->drainQueue();
    EXPECT_TRUE(first == second && second == third);
    finishOnEventLoop(first.wait());

    // A full page of five is followed by another pull in the same drain; the short page of two ends it.
    EXPECT_EQ(pulls, 2);
    ASSERT_EQ(printer.jobs().size(), 7u);
    EXPECT_EQ(printer.jobs()[4].bytes, "ticket 4");
    finishOnEventLoop(runtime->drainQueue().wait());
    EXPECT_EQ(printer.jobs().size(), 7u);
}

TEST_F(PrintPipeline, TwoTicketsQueuedMomentsApartBothPrintAtOnceWithPushUp)
{
    finishOnEventLoop(runtime->start());
    ASSERT_TRUE(runtime->isPushConnected());
    finishOnEventLoop(runtime->drainQueue().wait());

    // The second notice arrives while the first one's drain runs: one more drain follows at once, not
    // the next poll minutes later. The second ticket is queued the moment the printer accepts the first
    // one's connection, after that drain's pull was answered.
    const QMetaObject::Connection queueSecond =
        QObject::connect(&printer, &PrinterEmulator::connectionAccepted, &printer, [this] {
            if (server.state().jobs.jobs().size() == 1)
                server.state().queueJob(1, QString::fromLatin1(QByteArray("receipt").toBase64()));
        });
    server.state().queueJob(1, QString::fromLatin1(QByteArray("kitchen").toBase64()));
    const bool both = spinUntil([&] { return printer.jobs().size() == 2; }, 5000);
    QObject::disconnect(queueSecond);
    ASSERT_TRUE(both) << printer.jobs().size() << " printed";
    EXPECT_EQ(printer.jobs()[1].bytes, "receipt");
}

TEST_F(PrintPipeline, EachOutcomeIsAcknowledgedAsWhatHappened)
{
    finishOnEventLoop(runtime->start());

    // An empty job opens and closes a connection and counts as printed.
    const int empty = server.state().queueJob(1, QString());
    finishOnEventLoop(runtime->drainQueue().wait());
    // Each outcome travels on its own once its ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(empty).state == JobState::printed; }, 5000));

    // A printer that resets mid-job: the job fails, it is not handed back, whether the reset meets a
    // write in progress or comes after the last byte was handed to the operating system.
    printer.setResetAfterBytes(64 * 1024);
    const int reset = server.state().queueJob(1, QString::fromLatin1(QByteArray(1024 * 1024, 'x').toBase64()));
    finishOnEventLoop(runtime->drainQueue().wait());
    // Each outcome travels on its own once its ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(reset).state == JobState::failed; }, 5000));
    EXPECT_FALSE(jobRecord(reset).error.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("Job %1 failed: ").arg(reset)))
        << runtime->log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(runtime->log().filter(QStringLiteral("Job %1 failed: ").arg(reset)).size(), 1);
    printer.setResetAfterBytes(std::nullopt);

    // A printer that answered the probe but refuses the job: handed back and taken off the reachable list.
    // The large job above can outlast the 12 s a probe result stays fresh under load; probe afresh first, so
    // the next drain pulls instead of re-probing a printer that now refuses.
    runtime->invalidateReachability();
    finishOnEventLoop(runtime->drainQueue().wait());
    ASSERT_TRUE(runtime->reachablePrinterIds().contains(1));
    printer.setBehaviour(PrinterBehaviour::refuse);
    const int refused = server.state().queueJob(1, QString::fromLatin1(QByteArray("ticket").toBase64()));
    finishOnEventLoop(runtime->drainQueue().wait());
    EXPECT_FALSE(runtime->reachablePrinterIds().contains(1));
    // The hand-back is an outcome like the others: it travels once the drain is over.
    const QString handBackLine = QStringLiteral("Job %1: printer unreachable — handing it back.").arg(refused);
    EXPECT_TRUE(logged(handBackLine)) << runtime->log().join(QLatin1Char('\n')).toStdString();
    const QueuedJob handedBack = jobRecord(refused);
    EXPECT_EQ(handedBack.state, JobState::queued);
    ASSERT_FALSE(handedBack.history.empty());
    EXPECT_EQ(handedBack.history.back().event, "handed_back");
    EXPECT_EQ(runtime->log().filter(handBackLine).size(), 1);
}

TEST_F(PrintPipeline, APrintEventDrainsAtOnceAndAReturningConnectionCollectsWhatQueuedMeanwhile)
{
    finishOnEventLoop(runtime->start());
    ASSERT_TRUE(runtime->isPushConnected());
    finishOnEventLoop(runtime->drainQueue().wait()); // the drain that a new connection starts

    server.state().queueJob(1, QString::fromLatin1(QByteArray("first").toBase64()));
    ASSERT_TRUE(spinUntil([&] { return printer.jobs().size() == 1; })) << "the print event alone drains";
    EXPECT_EQ(runtime->log().filter(QStringLiteral("Push: print job queued")).size(), 1);

    realtime.dropAll();
    ASSERT_TRUE(spinUntil([&] { return !runtime->isPushConnected(); }));
    realtime.setSilent(true); // the event of the next job is lost with the connection
    server.state().queueJob(1, QString::fromLatin1(QByteArray("second").toBase64()));
    realtime.setSilent(false);

    pushTime->advance(std::chrono::seconds(5)); // the back-off
    ASSERT_TRUE(spinUntil([&] { return runtime->isPushConnected(); }));
    ASSERT_TRUE(spinUntil([&] { return printer.jobs().size() == 2; })) << "reconnecting drains at once";
    EXPECT_EQ(printer.jobs()[1].bytes, "second");
}

TEST_F(PrintPipeline, APrinterOutOfPaperFailsTheJobWithItsReasonAndTheNextOnePrintsOnceItIsReady)
{
    BridgeRuntimeTestAccess::statusReader(*runtime) = std::make_shared<EscPosStatusReader>(Scheduler::system());
    finishOnEventLoop(runtime->start());
    ASSERT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});

    printer.setStatusMode(PrinterStatusMode::paperEnd);
    const int refused = server.state().queueJob(1, QString::fromLatin1(QByteArray("kitchen").toBase64()));
    finishOnEventLoop(runtime->drainQueue().wait());
    // Each outcome travels on its own once its ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(refused).state == JobState::failed; }, 5000));
    EXPECT_EQ(jobRecord(refused).error, "Kitchen: out of paper");
    EXPECT_TRUE(logged(QStringLiteral("Job %1 failed: Kitchen: out of paper").arg(refused)));
    EXPECT_EQ(runtime->log().filter(QStringLiteral("Job %1 failed: Kitchen: out of paper").arg(refused)).size(), 1);
    EXPECT_TRUE(printer.jobs().empty());
    EXPECT_EQ(runtime->lastPrinterStatus(1)->label(), "out of paper");

    // Paper is back: the status connection finishes before the job's opens, and the job's carries exactly
    // the job's bytes.
    printer.setStatusMode(PrinterStatusMode::ready);
    std::vector<QString> order;
    const QMetaObject::Connection accepted =
        QObject::connect(&printer, &PrinterEmulator::connectionAccepted, &printer,
                         [&](int number) { order.push_back(QStringLiteral("open %1").arg(number)); });
    const QMetaObject::Connection finished =
        QObject::connect(&printer, &PrinterEmulator::connectionFinished, &printer,
                         [&](int number) { order.push_back(QStringLiteral("done %1").arg(number)); });
    const QByteArray receipt = sampleReceipt();
    const int printed = server.state().queueJob(1, QString::fromLatin1(receipt.toBase64()));
    finishOnEventLoop(runtime->drainQueue().wait());
    QObject::disconnect(accepted);
    QObject::disconnect(finished);

    // Each outcome travels on its own once its ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(printed).state == JobState::printed; }, 5000));
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.jobs()[0].bytes, receipt);
    EXPECT_EQ(printer.jobs()[0].statusRequests, 0);
    ASSERT_EQ(printer.statusQueries().size(), 2u);
    const int query = printer.statusQueries().back().number;
    const int job = printer.jobs()[0].number;
    // The bridge closes the question before it connects for the job; the printer may read the two events
    // in either order, but never the job before the question.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], QStringLiteral("open %1").arg(query));
    EXPECT_LT(query, job);
    EXPECT_EQ(runtime->lastPrinterStatus(1)->label(), "ready");
}

TEST_F(PrintPipeline, APrinterWithoutStatusSupportPrintsAsBeforeAndIsNotAskedAfterThreeSilences)
{
    BridgeRuntimeTestAccess::statusReader(*runtime) = std::make_shared<EscPosStatusReader>(Scheduler::system());
    finishOnEventLoop(runtime->start());
    ASSERT_EQ(runtime->reachablePrinterIds(), QList<qint64>{1});
    printer.setStatusMode(PrinterStatusMode::silent);

    for (int i = 0; i < 4; ++i) {
        const QByteArray ticket = QByteArray("ticket ") + QByteArray::number(i);
        const int id = server.state().queueJob(1, QString::fromLatin1(ticket.toBase64()));
        finishOnEventLoop(runtime->drainQueue().wait());
        // Each outcome travels on its own once its ticket is out.
        EXPECT_TRUE(spinUntil([&] { return jobRecord(id).state == JobState::printed; }, 5000)) << i;
        ASSERT_EQ(printer.jobs().size(), size_t(i + 1));
        EXPECT_EQ(printer.jobs().back().bytes, ticket);
    }
    EXPECT_EQ(printer.statusQueries().size(), 3u) << "the fourth job is not asked about";
    EXPECT_FALSE(runtime->lastPrinterStatus(1).has_value());
}

namespace {

// Two tickets to a printer that serves one client at a time: the first asks for the status first, the
// second follows as soon as the first has ended. Both print, once each.
void printTwoToOneClientPrinter(PrinterEmulator &printer, DevServer &server, BridgeRuntime &runtime, ClientLimit limit)
{
    BridgeRuntimeTestAccess::statusReader(runtime) = std::make_shared<EscPosStatusReader>(Scheduler::system());
    finishOnEventLoop(runtime.start());
    ASSERT_EQ(runtime.reachablePrinterIds(), QList<qint64>{1});
    // From here on: the start's probe has come and gone.
    printer.setClientLimit(limit);

    std::vector<int> ids;
    for (const QByteArray &ticket : {QByteArray("first ticket"), QByteArray("second ticket")}) {
        ids.push_back(server.state().queueJob(1, QString::fromLatin1(ticket.toBase64())));
        finishOnEventLoop(runtime.drainQueue().wait());
    }
    ASSERT_EQ(printer.jobs().size(), 2u) << runtime.log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(printer.jobs()[0].bytes, "first ticket");
    EXPECT_EQ(printer.jobs()[1].bytes, "second ticket");
    // Each outcome is logged once the server has answered its acknowledgement, after the drain.
    for (const int id : ids) {
        const QString line = QStringLiteral("Printed job %1").arg(id);
        EXPECT_TRUE(spinUntil([&] { return !runtime.log().filter(line).isEmpty(); }, 5000)) << id;
        EXPECT_EQ(runtime.log().filter(line).size(), 1);
    }
    EXPECT_EQ(printer.statusQueries().size(), 1u);
}

} // namespace

TEST_F(PrintPipeline, APrinterThatRefusesASecondClientPrintsEveryTicketAfterItsStatusQuestion)
{
    printTwoToOneClientPrinter(printer, server, *runtime, ClientLimit::oneRefusing);
}

TEST_F(PrintPipeline, APrinterThatQueuesASecondClientPrintsEveryTicketAfterItsStatusQuestion)
{
    printTwoToOneClientPrinter(printer, server, *runtime, ClientLimit::oneQueueing);
}

TEST_F(PrintPipeline, AnErrorThePrinterRecoversFromByItselfDoesNotFailTheTicket)
{
    BridgeRuntimeTestAccess::statusReader(*runtime) = std::make_shared<EscPosStatusReader>(Scheduler::system());
    finishOnEventLoop(runtime->start());
    printer.setStatusMode(PrinterStatusMode::recoveringError);
    const int id = server.state().queueJob(1, QString::fromLatin1(QByteArray("ticket").toBase64()));
    finishOnEventLoop(runtime->drainQueue().wait());
    // Each outcome travels on its own once its ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(id).state == JobState::printed; }, 5000));
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.statusQueries().size(), 2u);
}

TEST_F(PrintPipeline, AJammedPrinterHoldsOnlyItsOwnTicketsWhileTheOtherPrinterPrints)
{
    // The kitchen printer (this test's usual one) stops reading in the middle of a large ticket; a ticket
    // for the counter, queued after it, prints while the kitchen is jammed. The jam is cleared as soon as
    // the counter's ticket is in, and the kitchen's ticket then prints whole.
    const QHostAddress counterAddress(kitchenAddress.toIPv4Address() + 6 * 256);
    PrinterEmulator counter;
    ASSERT_TRUE(counter.listen(counterAddress, 9100));
    server.state().addPrinter(DevPrinter{2, QStringLiteral("Counter"), std::nullopt, counterAddress.toString(), 80});
    printer.setReceiveBufferSize(8 * 1024);
    printer.setJamAfterBytes(16 * 1024);
    finishOnEventLoop(runtime->start());
    ASSERT_EQ(runtime->reachablePrinterIds(), (QList<qint64>{1, 2}));

    bool jammed = false;
    QObject::connect(&printer, &PrinterEmulator::connectionJammed, &printer, [&](int) { jammed = true; });
    const QByteArray kitchenTicket = QByteArray("kitchen ") + QByteArray(1024 * 1024, 'k');
    const int kitchenJob = server.state().queueJob(1, QString::fromLatin1(kitchenTicket.toBase64()));
    const SharedPending<> drain = runtime->drainQueue();
    ASSERT_TRUE(spinUntil([&] { return jammed; }));

    const int counterJob = server.state().queueJob(2, QString::fromLatin1(QByteArray("counter").toBase64()));
    runtime->drainQueue();
    ASSERT_TRUE(spinUntil([&] { return jobRecord(counterJob).state == JobState::printed; }));
    ASSERT_EQ(counter.jobs().size(), 1u);
    EXPECT_EQ(counter.jobs()[0].bytes, "counter");
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::printing) << "the kitchen still prints";
    EXPECT_EQ(jobRecord(kitchenJob).state, JobState::claimed);

    printer.clearJam();
    ASSERT_TRUE(spinUntil([&] { return drain.isDone(); }));
    // Its outcome travels on its own once the ticket is out.
    EXPECT_TRUE(spinUntil([&] { return jobRecord(kitchenJob).state == JobState::printed; }, 5000));
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.jobs()[0].bytes, kitchenTicket);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
}
