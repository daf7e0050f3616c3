// The interface over a real runtime, against the reference server and a printer emulator on loopback:
// pair from the pairing screen, land on the console, and see a job announced over the live connection
// printed in its activity log.
#include "bridge/server/bridge_api_client.h"
#include "bridge/printing/printer_service.h"
#include "bridge/printing/reachability_probe.h"
#include "devserver/dev_server.h"
#include "devserver/printer_emulator.h"
#include "devserver/realtime_service.h"
#include "bridge/server/reverb_push.h"
#include "ui/ui_fixture.h"

#include <QTest>

namespace {

// Swaps the fixture's runtime for one with real collaborators. The constructor starts the servers
// and builds the runtime, SetUp checks that they came up, and the destructor stops the runtime
// while they still exist.
class PairingToConsole : public UiFixture {
protected:
    PairingToConsole()
    {
        // Port 0 lets the system choose a free port, so the test must take the address from
        // server_.url(). Results are kept in flags because GoogleTest's ASSERT macros cannot be
        // used in a constructor.
        serverUp = server_.start(QHostAddress::LocalHost, 0) && realtime.start(QHostAddress::LocalHost, 0);
        printerUp = printer.listen(printerAddress, 9100);
        server_.state().addPrinter(
            DevPrinter{1, QStringLiteral("Kitchen"), std::nullopt, printerAddress.toString(), 80});

        RuntimeCollaborators real;
        real.scheduler = Scheduler::system();
        real.monitor = std::make_shared<FakeNetworkWatcher>();
        real.probe = std::make_shared<ReachabilityProbe>(
            ReachabilityProbe::defaultTimeout, ReachabilityProbe::defaultPort, real.scheduler,
            ReachabilityProbe::ConnectionAttempt{}, []() -> QCoro::Task<QStringList> { co_return QStringList{}; });
        real.printerFactory = makeLanPrinterFactory(real.scheduler);
        real.apiFactory = [](const QString &url, const QString &token) {
            return std::make_shared<BridgeApiClient>(url, token);
        };
        // Jobs are announced over the live connection; its back-off runs on virtual time.
        real.pushFactory = makeReverbPushFactory(pushTime);
        runtime = std::make_unique<BridgeRuntime>(real);
        redeem = {}; // the shell pairs with the real client
    }

    // The runtime belongs to the base class and would outlive the servers declared here. The
    // interface is closed first, then the runtime is stopped, and the event loop runs until that
    // is done or two seconds have passed.
    ~PairingToConsole() override
    {
        closeInterface();
        Started<void> stopping(runtime->stop());
        waitFor([&] { return stopping.isDone(); }, 2000);
    }

    BridgeAppServices services()
    {
        BridgeAppServices withServer = UiFixture::services();
        // A default PairingService takes the place of the fixture's, so the code is redeemed by
        // the server and not by a test function.
        withServer.pairing = PairingService();
        return withServer;
    }

    void SetUp() override
    {
        ASSERT_TRUE(serverUp);
        ASSERT_TRUE(printerUp) << "cannot listen on " << printerAddress.toString().toStdString() << ":9100";
    }

    // A loopback address of its own keeps the fixed port 9100 clear of a listener bound to
    // 127.0.0.1.
    const QHostAddress printerAddress{QStringLiteral("127.0.0.71")};
    DevServer server_;
    // Must be declared after server_, which it is built from; members are initialised in order of
    // declaration and destroyed in reverse.
    RealtimeService realtime{server_, RealtimeOptions{QStringLiteral("1"), QStringLiteral("test-key"), "test-secret"}};
    std::shared_ptr<VirtualScheduler> pushTime = std::make_shared<VirtualScheduler>();
    PrinterEmulator printer;
    bool serverUp = false;
    bool printerUp = false;
};

} // namespace

TEST_F(PairingToConsole, PairOnThePairingScreenLandOnTheConsoleAndSeeAPrintedJob)
{
    app = std::make_unique<BridgeApp>(false, services());
    root = createBridgeAppView(engine, app.get());
    ASSERT_NE(root, nullptr);
    window.resize(520, 1400);
    root->setParentItem(window.contentItem());
    root->setSize(window.size());
    window.show();
    settleUi();

    clearField(QStringLiteral("serverField"));
    typeInto(QStringLiteral("serverField"), server_.url().toString());
    // Typed in lower case, so the pairing succeeds only if the field's conversion to capitals
    // gives back the issued code.
    typeInto(QStringLiteral("codeField"), server_.state().pairingCodes.issue().toLower());
    typeInto(QStringLiteral("nameField"), QStringLiteral("Front counter"));
    click(QStringLiteral("connectButton"));

    ASSERT_TRUE(waitFor([&] { return app->top()->kind() == "console"; }, 2000)) << text("errorLine").toStdString();
    ASSERT_TRUE(waitFor([&] { return text("consoleTitle") == "Bridge — Idle"; }, 2000))
        << text("consoleTitle").toStdString();
    EXPECT_EQ(app->depth(), 1);
    EXPECT_EQ(text("headerTitle"), "Front counter");

    // "Check again" reloads the session and the printers; the job itself arrives over the live connection.
    click(QStringLiteral("refreshButton"));
    // The job is queued only once draining is over and the live connection is up; queued earlier,
    // it could be printed without proving that an announcement arrived.
    ASSERT_TRUE(waitFor([&] { return !runtime->isDraining() && runtime->isPushConnected(); }, 2000));
    // The server holds the ticket as base64, while the printer must receive the decoded bytes,
    // which are compared below.
    const int id = server_.state().queueJob(1, QString::fromLatin1(QByteArray("ticket from the console\n").toBase64()));

    const QString printed = QStringLiteral("Printed job %1").arg(id);
    ASSERT_TRUE(waitFor(
        [&] {
            for (QQuickItem *line : items(QStringLiteral("logLine"))) {
                // Matching the end allows for text in front of the message and keeps numbers
                // apart: for id 1, a line ending in "Printed job 11" does not match.
                if (line->property("text").toString().endsWith(printed))
                    return true;
            }
            return false;
        },
        2000));
    // Exactly one job: a second would mean that the ticket was printed twice, and with none the
    // next line would read past the end.
    ASSERT_EQ(printer.jobs().size(), 1u);
    EXPECT_EQ(printer.jobs()[0].bytes, QByteArray("ticket from the console\n"));
    EXPECT_EQ(text("consoleTitle"), "Bridge — Idle");
}
