// Owed outcomes against the reference server's real HTTP answers: a runtime whose timers run on virtual
// time, with the real client, probe and printer transport on loopback.
#include "bridge/server/bridge_api_client.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/server/pairing_service.h"
#include "bridge/printing/printer_service.h"
#include "bridge/printing/reachability_probe.h"
#include "bridge/settings/settings_store.h"
#include "devserver/dev_server.h"
#include "devserver/printer_emulator.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/fake_collaborators.h"
#include "support/virtual_scheduler.h"
#include "support/virtual_time.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class OutboxAgainstTheServer : public ::testing::Test {
protected:
    OutboxAgainstTheServer()
    {
        SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))),
                           std::make_shared<MemorySecureStore>());
        server.start(QHostAddress::LocalHost, 0);
        printerListening = printer.listen(printerAddress, 9100);
        server.state().addPrinter(
            DevPrinter{1, QStringLiteral("Kitchen"), std::nullopt, printerAddress.toString(), 80});
    }
    ~OutboxAgainstTheServer() override
    {
        if (runtime)
            drive(runtime->stop());
        SettingsStore::use(nullptr, nullptr);
    }
    void SetUp() override { ASSERT_TRUE(printerListening); }

    // Runs a task, letting real network events in while the runtime's own clock moves on.
    template<typename T>
    T drive(QCoro::Task<T> task)
    {
        Started<T> started(std::move(task));
        const QDeadlineTimer deadline(30000);
        while (!started.isDone() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            clock->advance(50ms);
        }
        if (!started.isDone())
            throw std::runtime_error("the task did not finish in time");
        return started.result();
    }
    // Lets the runtime's clock move on by `span` with the network running.
    void pass(Duration span)
    {
        for (Duration passed(0); passed < span; passed += 50ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            clock->advance(50ms);
        }
        for (int settle = 0; settle < 20; ++settle)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Lets the runtime's clock move on until `done`, at most by `limit`.
    bool passUntil(const std::function<bool()> &done, Duration limit)
    {
        for (Duration passed(0); passed < limit && !done(); passed += 50ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            clock->advance(50ms);
        }
        return spinUntil(done, 5000);
    }

    // A fresh pairing and a runtime on it, with an outbox of its own.
    void startPaired(const QString &name)
    {
        if (runtime)
            drive(runtime->stop());
        drive(PairingService().pair(server.state().pairingCodes.issue(), QStringLiteral("Till"),
                                    server.url().toString()));
        RuntimeCollaborators parts;
        parts.scheduler = clock;
        parts.monitor = std::make_shared<FakeNetworkWatcher>();
        parts.probe = std::make_shared<ReachabilityProbe>(
            5s, ReachabilityProbe::defaultPort, Scheduler::system(), ReachabilityProbe::ConnectionAttempt{},
            []() -> QCoro::Task<QStringList> { co_return QStringList{}; });
        parts.printerFactory = makeLanPrinterFactory(Scheduler::system());
        parts.apiFactory = [](const QString &url, const QString &token) {
            return std::make_shared<BridgeApiClient>(url, token);
        };
        parts.outbox = outbox =
            std::make_shared<OutcomeOutbox>(configDir.filePath(name), [this] { return clock->now(); });
        runtime = std::make_unique<BridgeRuntime>(parts);
        drive(runtime->start());
    }

    QueuedJob jobRecord(int id)
    {
        for (const QueuedJob &job : server.state().jobs.jobs()) {
            if (job.id == id)
                return job;
        }
        return {};
    }

    const QHostAddress printerAddress{QStringLiteral("127.0.82.17")};
    QTemporaryDir configDir;
    DevServer server;
    PrinterEmulator printer;
    bool printerListening = false;
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    std::shared_ptr<OutcomeOutbox> outbox;
    std::unique_ptr<BridgeRuntime> runtime;
};

} // namespace

TEST_F(OutboxAgainstTheServer, TheServersAnswerToAnAcknowledgementDecidesWhetherTheOutcomeIsKept)
{
    enum class Then { told, refused, waitsForPairing };
    const struct {
        int status;
        Then then;
    } cases[] = {
        {503, Then::told},
        {500, Then::told},
        {408, Then::told},
        {429, Then::told},
        {404, Then::refused},
        {422, Then::refused},
        {401, Then::waitsForPairing},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        startPaired(QStringLiteral("state-%1").arg(++round));
        ASSERT_TRUE(runtime->isRunning());
        // Every acknowledgement is answered with the status until the drain is over, however many tries and
        // back-offs fit into it on a busy machine; then the server answers normally again.
        Fault fault;
        fault.path = QStringLiteral("/api/bridge/print/jobs/*/ack");
        fault.status = c.status;
        server.state().faults.add(fault);
        const int id = server.state().queueJob(1, QString::fromLatin1(QByteArray("ticket").toBase64()));
        drive(runtime->drainQueue().wait());
        // The drain ends with the ticket; its outcome's own tries meet the fault until the server has answered
        // (or left unanswered) every one of them.
        const bool settled = passUntil(
            [this, &c, id] {
                switch (c.then) {
                case Then::told:
                    return !runtime->log()
                                .filter(QStringLiteral("Job %1 printed, but the server could not be told.").arg(id))
                                .isEmpty();
                case Then::refused:
                    return outbox->waiting() == 0;
                case Then::waitsForPairing:
                    return runtime->currentStatus() == BridgeStatus::notPaired;
                }
                return false;
            },
            10s);
        EXPECT_TRUE(settled) << runtime->log().join('\n').toStdString();
        const size_t printedBefore = printer.jobs().size();
        server.state().faults.clear();

        switch (c.then) {
        case Then::told:
            EXPECT_EQ(outbox->waiting(), 1);
            EXPECT_EQ(jobRecord(id).state, JobState::claimed);
            // The outbox's own back-off sends it, however far it has grown (two minutes at most).
            EXPECT_TRUE(passUntil([this] { return outbox->waiting() == 0; }, 125s))
                << runtime->log().join('\n').toStdString();
            EXPECT_EQ(jobRecord(id).state, JobState::printed) << "the server knows, with no later job to carry it";
            EXPECT_FALSE(
                runtime->log().filter(QStringLiteral("Job %1: the server now knows it printed.").arg(id)).isEmpty());
            break;
        case Then::refused:
            EXPECT_EQ(outbox->waiting(), 0);
            EXPECT_FALSE(
                runtime->log().filter(QStringLiteral("Job %1: the server refused its outcome").arg(id)).isEmpty());
            break;
        case Then::waitsForPairing:
            EXPECT_EQ(outbox->waiting(), 1);
            EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
            pass(10s);
            EXPECT_EQ(outbox->waiting(), 1) << "not sent with a refused credential";
            EXPECT_EQ(jobRecord(id).state, JobState::claimed);
            break;
        }
        EXPECT_EQ(printer.jobs().size(), printedBefore) << "printed once";
        // The job leaves the queue for the next case either way.
        server.state().jobs.ack(id, jobRecord(id).deviceId.value_or(0), true, QString(), false);
    }
}
