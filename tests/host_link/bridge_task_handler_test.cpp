/*
 * Drives the background task handler through its entry points (start, incoming data, notification
 * button, destroy) and checks what it tells the foreground service and which runtime it leaves
 * behind. The fixture hands the handler a recording service and a factory for runtimes, and
 * remembers each runtime made without owning it. Time is the scheduler's, so work in progress
 * moves on when a test advances or settles it. That lets a stop or a second reload land in the
 * middle of an operation.
 */
#include "support/gated_secure_store.h"
#include "support/runtime_fixture.h"

#include "bridge/host_link/bridge_task_handler.h"
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"

using namespace std::chrono_literals;

namespace {

// Writes messages and the service's end into one list, so tests can compare their order across
// both kinds of call. Notification texts are kept apart.
class RecordingService final : public ForegroundService {
public:
    QCoro::Task<bool> updateService(QString title, QString text) override
    {
        // The title is the same for every update, so it is checked here and only the text is
        // recorded.
        EXPECT_EQ(title, "Quillbeam Bridge");
        notifications << text;
        co_return true;
    }
    QCoro::Task<bool> stopService() override
    {
        events << QStringLiteral("service stopped");
        co_return true;
    }
    void sendDataToMain(QVariantMap message) override
    {
        // Flattens a message to one line: type "running" with value true becomes "running true",
        // type "log" with a message becomes "log: Background bridge started", and a bare type
        // stays as it is.
        QString text = message.value(QStringLiteral("type")).toString();
        if (message.contains(QStringLiteral("value")))
            text += QLatin1Char(' ') + message.value(QStringLiteral("value")).toString();
        if (message.contains(QStringLiteral("message")))
            text += QStringLiteral(": ") + message.value(QStringLiteral("message")).toString();
        events << text;
    }

    QStringList notifications;
    QStringList events;
};

class BridgeTaskHandlerTest : public RuntimeFixture {
protected:
    BridgeTaskHandlerTest()
        : handler(service, [this] {
              auto made = std::make_shared<BridgeRuntime>(collaborators());
              // Held weakly, so this list does not keep a replaced runtime alive; lock() gives
              // null once the handler and everyone else let go of it.
              made_.push_back(made);
              return made;
          })
    {}
    // Runs before the members and the base fixture are destroyed, so the teardown still has its
    // service, scheduler and collaborators.
    ~BridgeTaskHandlerTest() override { runToEnd(*scheduler, handler.onDestroy()); }

    // Declared before the handler, which is constructed with it and must not outlive it.
    RecordingService service;
    BridgeTaskHandler handler;
    std::vector<std::weak_ptr<BridgeRuntime>> made_;
};

} // namespace

TEST_F(BridgeTaskHandlerTest, StartsAPairedBridgeAndMirrorsItsStatus)
{
    pair();
    givePrinter();
    runToEnd(*scheduler, handler.onStart(scheduler->now(), QStringLiteral("developer")));

    ASSERT_NE(handler.runtime, nullptr);
    EXPECT_EQ(service.events,
              (QStringList{"status starting", "status idle", "running true", "log: Background bridge started"}));
    EXPECT_EQ(service.notifications.last(), "Idle");
    EXPECT_TRUE(debug.lines().contains("BridgeTaskHandler.onStart(starter: developer)"));

    server->pullAnswers.push_back({job(5)});
    printDuration = 1s;
    // Started but not awaited: the job prints for 1 s of scheduler time, and the status has to be
    // read while it does. The advance at the end lets the print finish.
    Started<void> drain(handler.runtime->drainQueue().wait());
    settle();
    EXPECT_EQ(service.notifications.last(), "Printing");
    EXPECT_TRUE(service.events.contains("status printing"));
    scheduler->advance(1s);
}

TEST_F(BridgeTaskHandlerTest, NotPairedRunsNothingAndSaysSo)
{
    runToEnd(*scheduler, handler.onStart(scheduler->now(), QStringLiteral("developer")));
    EXPECT_EQ(handler.runtime, nullptr);
    // The full list is compared, so a status or running message sent without a pairing would fail
    // here.
    EXPECT_EQ(service.events, QStringList{"log: Not paired — nothing to run."});
    EXPECT_EQ(service.notifications, QStringList{"Not paired"});
}

TEST_F(BridgeTaskHandlerTest, StopsQuietlyWhenNothingRuns)
{
    handler.onReceiveData(QVariantMap{{"cmd", "stop"}});
    handler.onReceiveData(QStringLiteral("stop")); // not a map: ignored
    runToEnd(*scheduler, handler.onDestroy());
    settle();
    EXPECT_TRUE(service.events.isEmpty());
}

TEST_F(BridgeTaskHandlerTest, TheStopButtonTearsDownReportsAndEndsTheService)
{
    pair();
    runToEnd(*scheduler, handler.onStart(scheduler->now(), QStringLiteral("developer")));
    // Drops the start-up messages, leaving only what the button causes.
    service.events.clear();

    handler.onNotificationButtonPressed(QStringLiteral("stop_bridge"));
    scheduler->advance(1s);

    EXPECT_EQ(handler.runtime, nullptr);
    // The service ends last, after the main side has been told everything.
    EXPECT_EQ(service.events, (QStringList{"status notPaired", "running false", "log: Background bridge stopped",
                                           "stopped", "service stopped"}));
}

TEST_F(BridgeTaskHandlerTest, OverlappingReloadsLeaveExactlyOneRuntime)
{
    pair();
    // No time passes between the three commands, so the later ones arrive before the first reload
    // can have finished.
    handler.onReceiveData(QVariantMap{{"cmd", "reload"}});
    handler.onReceiveData(QVariantMap{{"cmd", "reload"}});
    handler.onReceiveData(QVariantMap{{"cmd", "reload"}});
    scheduler->advance(1s);

    ASSERT_NE(handler.runtime, nullptr);
    int running = 0;
    // Looks at every runtime ever made, not just the current one: a replaced runtime that still
    // ran would make the count 2.
    for (const auto &weak : made_) {
        if (auto made = weak.lock(); made && made->isRunning())
            ++running;
    }
    EXPECT_EQ(running, 1);
    EXPECT_TRUE(handler.runtime->isRunning());
}

TEST_F(BridgeTaskHandlerTest, AStopThatArrivesWhileTheHandlerIsStartingIsNeverLost)
{
    auto store = std::make_shared<GatedSecureStore>(scheduler);
    // Replaces the store before pair(), so the pairing is written to the store whose answers can
    // be delayed.
    SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))), store);
    pair();
    givePrinter();
    for (const char *stop : {"command", "button"}) {
        SCOPED_TRACE(stop);
        store->delay = 1s; // the keyring takes its time to answer whether this device is paired
        Started<void> starting(handler.onStart(scheduler->now(), QStringLiteral("developer")));
        // Half of the 1 s delay: onStart is still waiting for the store when the stop comes in.
        // The 30 s afterwards leave room for a late start to show itself.
        scheduler->advance(500ms);
        if (QString::fromUtf8(stop) == "command")
            handler.onReceiveData(QVariantMap{{"cmd", "stop"}});
        else
            handler.onNotificationButtonPressed(QStringLiteral("stop_bridge"));
        scheduler->advance(30s);

        ASSERT_TRUE(starting.isDone());
        EXPECT_EQ(handler.runtime, nullptr);
        for (const auto &weak : made_) {
            if (auto made = weak.lock()) {
                EXPECT_FALSE(made->isRunning());
            }
        }
        EXPECT_FALSE(service.events.contains("running true"));
        // The second round must not see the messages of the first.
        service.events.clear();
    }
}
