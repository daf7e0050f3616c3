// The runtime under faults: overlapping stops, rebuilds and starts, runtimes freed while their work is
// still under way, malformed answers, a locked keyring, a clock set backwards, push that comes up late
// and the rule for where the device credential may travel.
#include "support/gated_secure_store.h"
#include "support/runtime_fixture.h"

#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"

using namespace std::chrono_literals;

namespace {

// Compared in full with lastErrorMessage(), so a change to the runtime's wording has to be made
// here too.
const QString malformedText = QStringLiteral("The server sent an answer this bridge could not read.");

// A printer that refuses every connection.
class RefusingTransport final : public PrinterTransport {
public:
    explicit RefusingTransport(QString host) : host_(std::move(host)) {}
    using PrinterTransport::send;
    QCoro::Task<> send(QByteArray, BeforeFirstByte) override
    {
        throw PrinterUnreachable(host_, QStringLiteral("connection refused"));
        // Not reached, but its presence makes send() a coroutine. The exception is therefore
        // stored in the task and thrown to whoever awaits it, as with a real connection failure,
        // instead of escaping from the call itself.
        co_return;
    }

private:
    QString host_;
};

class BridgeRuntimeFaults : public RuntimeFixture {
protected:
    // Settings over a secure store the test can slow down or lock.
    std::shared_ptr<GatedSecureStore> useGatedStore()
    {
        // The store is returned as well as installed, so that a test can change its delay or lock
        // it while a runtime is using it. Call this before pair(): the token goes into whichever
        // store is installed at that moment.
        auto store = std::make_shared<GatedSecureStore>(scheduler);
        SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))),
                           store);
        return store;
    }

    static bool logHas(const BridgeRuntime &bridge, const QString &text)
    {
        for (const QString &line : bridge.log()) {
            // Skips the time stamp: "09:00:00" is 8 characters and two spaces follow, so the text
            // starts at index 10. The rest must match as a whole, not just contain the text.
            if (line.mid(10) == text)
                return true;
        }
        return false;
    }

    int count(const QString &call) const { return static_cast<int>(server->calls.count(call)); }
};

} // namespace

TEST_F(BridgeRuntimeFaults, AStopOrAnUnpairDuringStartsSettingsReadIsNeverLost)
{
    auto store = useGatedStore();
    givePrinter();
    for (const bool unpairing : {false, true}) {
        SCOPED_TRACE(unpairing ? "unpair" : "stop");
        pair();
        BridgeRuntime bridge(collaborators());
        // Slowed only after pair(), so pairing itself is quick. With each store access taking 1 s,
        // the stop or unpair at 500 ms lands while start() is still waiting for its settings.
        store->delay = 1s;
        Started<void> starting(bridge.start());
        scheduler->advance(500ms);
        Started<void> stopping(unpairing ? bridge.unpair() : bridge.stop());
        // Far longer than the delayed reads need, so a start that wrongly carried on after the
        // stop would have had time to connect and set its timers.
        scheduler->advance(30s);

        ASSERT_TRUE(starting.isDone());
        ASSERT_TRUE(stopping.isDone());
        EXPECT_FALSE(bridge.isRunning());
        EXPECT_EQ(bridge.currentStatus(), BridgeStatus::notPaired);
        EXPECT_EQ(BridgeRuntimeTestAccess::api(bridge), nullptr);
        EXPECT_EQ(scheduler->activeTimerCount(), 0) << "nothing of the start may be left scheduled";
        if (!unpairing) {
            EXPECT_EQ(count("session"), 0) << "the start must not connect after the stop";
        }
        // Restored before the next pass, whose pair() would otherwise meet the slow store. The
        // recorded calls are cleared too, because the server is shared by both passes.
        store->delay = 0ms;
        server->calls.clear();
    }
}

TEST_F(BridgeRuntimeFaults, ARebuildNeverRevivesABridgeStoppedWhileItRan)
{
    pair();
    givePrinter();
    enablePush();
    startAndSettle();
    ASSERT_EQ(pushes.size(), 1u);

    // A watchdog tick rebuilds; its refresh is slow, and the user stops the bridge meanwhile.
    BridgeRuntimeTestAccess::lastSuccessAt(*runtime) = scheduler->monotonicNow() - 400s;
    // Every server call now takes 2 s, so the rebuild that the tick begins stays suspended in its
    // refresh. runPending() brings it that far without moving the clock, and the assertion on
    // rebuilding() proves that the stop really falls inside it.
    server->latency = 2s;
    Started<void> tick(BridgeRuntimeTestAccess::checkWatchdog(*runtime));
    scheduler->runPending();
    ASSERT_TRUE(BridgeRuntimeTestAccess::rebuilding(*runtime));
    runToEnd(*scheduler, runtime->stop());
    // Ten minutes cover the slow refresh, the retry waits and several watchdog ticks. If the
    // rebuild ignored the stop when it resumed, a second push object or an active timer would show
    // below.
    scheduler->advance(10min);

    EXPECT_EQ(pushes.size(), 1u) << "no live connection may be made after the stop";
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_FALSE(runtime->isPushConnected());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_EQ(scheduler->activeTimerCount(), 0);
}

// Each window in which work of a runtime outlives its stop: the runtime is retired there, and
// AddressSanitizer reports any touch of it after it was freed.
TEST_F(BridgeRuntimeFaults, ARetiredRuntimeIsFreedOnlyOnceNoneOfItsWorkCanTouchIt)
{
    // One moment at which a runtime still has work suspended. prepare() changes the collaborators
    // before the runtime is built from them; enter() drives the started runtime to that moment and
    // leaves it there.
    struct Window {
        const char *name;
        std::function<void(RuntimeCollaborators &)> prepare;
        std::function<void(BridgeRuntime &)> enter;
    };
    // The lambdas capture the fixture, so what they set on the server, the probe or printDuration
    // is shared state. The loop below renews the server and resets the duration for each window.
    const Window windows[] = {
        {"settle between attempts", [this](RuntimeCollaborators &) { probe->routes.clear(); },
         [this](BridgeRuntime &) {
             // With no routes the probe finds no printer, so after the change of network the
             // runtime keeps trying. runPending() runs the first attempt and leaves it waiting for
             // the next.
             monitor->moveTo(NetworkSnapshot({QStringLiteral("ethernet")}, {QStringLiteral("10.0.0.5")}));
             scheduler->runPending();
         }},
        {"re-probe after an unreachable printer",
         [this](RuntimeCollaborators &c) {
             // The routes are copied so that the printer still answers probes; only the transport
             // refuses. The job then fails at once, while the probe that follows takes 5 s: the
             // drain is done but isProbing() is still true.
             auto slow = FakePrinterProbe::make(scheduler, 5s);
             slow->routes = probe->routes;
             c.probe = slow;
             c.printerFactory = [](const QString &host, const std::optional<QHostAddress> &) {
                 return std::make_shared<RefusingTransport>(host);
             };
         },
         [this](BridgeRuntime &bridge) {
             server->pullAnswers.push_back({job(7)});
             Started<void> drain(bridge.drainQueue().wait());
             scheduler->runPending();
             ASSERT_TRUE(drain.isDone());
             ASSERT_TRUE(bridge.isProbing());
         }},
        {"rebuild", [](RuntimeCollaborators &) {},
         [this](BridgeRuntime &bridge) {
             // 400 s is past the 360 s without success that the watchdog allows, so the tick
             // starts a rebuild, and the 2 s latency holds it inside a server call.
             BridgeRuntimeTestAccess::lastSuccessAt(bridge) = scheduler->monotonicNow() - 400s;
             server->latency = 2s;
             Started<void> tick(BridgeRuntimeTestAccess::checkWatchdog(bridge));
             scheduler->runPending();
             ASSERT_TRUE(BridgeRuntimeTestAccess::rebuilding(bridge));
         }},
        {"drain longer than the stop waits", [](RuntimeCollaborators &) {},
         [this](BridgeRuntime &bridge) {
             server->pullAnswers.push_back({job(8)});
             printDuration = 20s;
             Started<void> drain(bridge.drainQueue().wait());
             // One second into a 20 s print. The stop gives up waiting before the print ends, so
             // the drain has to outlive it.
             scheduler->advance(1s);
             ASSERT_TRUE(bridge.isDraining());
         }},
        {"hand-back that outlasts the stop's bound", [](RuntimeCollaborators &) {},
         [this](BridgeRuntime &bridge) {
             server->pullAnswers.push_back({job(9), job(10)});
             printDuration = 20s;
             Started<void> drain(bridge.drainQueue().wait());
             scheduler->advance(1s);
             // Raised only now, with the pull already answered and job 9 printing, so that the
             // slowness hits the hand-back and not the start of the drain.
             server->latency = 5s; // job 10 goes back after the stop gave up on it
         }},
    };
    pair();
    for (const Window &window : windows) {
        SCOPED_TRACE(window.name);
        // A fresh server for each window, so that latency or queued answers left by the one before
        // cannot change this one.
        server = std::make_shared<FakeBridgeApi>(scheduler);
        givePrinter();
        printDuration = 0ms;
        // prepare() works on this copy, and must do so before the runtime is constructed from it.
        RuntimeCollaborators parts = collaborators();
        window.prepare(parts);
        auto bridge = std::make_shared<BridgeRuntime>(parts);
        runToEnd(*scheduler, bridge->start());
        ASSERT_TRUE(bridge->isRunning());
        window.enter(*bridge);

        // Watches without owning. The move on the next line gives away the test's only strong
        // reference, so expired() turns true exactly when the last holder inside the retired work
        // lets go.
        const std::weak_ptr<BridgeRuntime> watched = bridge;
        BridgeRuntime::retire(std::move(bridge));
        scheduler->advance(5s);
        // Together 65 s, more than the 20 s prints, the 5 s probe and the 5 s hand-back need to
        // finish.
        scheduler->advance(60s);
        EXPECT_TRUE(watched.expired()) << "retired runtimes are freed once their work has ended";
        EXPECT_EQ(scheduler->activeTimerCount(), 0);
    }
    // Deliveries add up over the windows: job 8 and job 9 are printed. Job 7 met the refusing
    // transport and job 10 was handed back, so neither counts.
    EXPECT_EQ(deliveries.size(), 2u) << "the long drains printed their first job to the end";
}

TEST_F(BridgeRuntimeFaults, AMalformedSessionOrPrinterListIsAServerFailureThatIsRetried)
{
    pair();
    givePrinter();
    for (const bool sessionIsBad : {true, false}) {
        SCOPED_TRACE(sessionIsBad ? "session" : "printers");
        (sessionIsBad ? server->malformedSessions : server->malformedPrinters) = 1;
        // A runtime of its own for each pass, so that the second failure also meets a first start
        // and the first step of the retry waits.
        BridgeRuntime bridge(collaborators());
        Started<void> starting(bridge.start());
        // Long enough for the start to finish, yet short of the 5 s retry, so the offline state
        // can still be seen.
        scheduler->advance(1s);

        ASSERT_TRUE(starting.isDone()) << "the start must not hang";
        EXPECT_NO_THROW(starting.result());
        EXPECT_EQ(bridge.currentStatus(), BridgeStatus::offline);
        EXPECT_EQ(bridge.lastErrorMessage(), malformedText);
        EXPECT_TRUE(logHas(bridge, QStringLiteral("Retrying in 5s.")));
        EXPECT_NE(BridgeRuntimeTestAccess::watchdogTimer(bridge), nullptr)
            << "a run that failed its first refresh is still watched";

        // Only one malformed answer was queued, so the retry gets a good one. Success must also
        // clear the error message, not just the status.
        scheduler->advance(5s);
        EXPECT_EQ(bridge.currentStatus(), BridgeStatus::idle);
        EXPECT_FALSE(bridge.lastErrorMessage().has_value());
        runToEnd(*scheduler, bridge.stop());
    }
}

TEST_F(BridgeRuntimeFaults, ALockedKeyringIsReportedAndRetriedAndNeverTakenForNotPaired)
{
    auto store = useGatedStore();
    store->locked = true;
    // Locked before any pairing: the read gives an empty token instead of throwing. Once a pairing
    // exists the same read throws, as checked below, so a caller can tell "not paired" from
    // "cannot tell".
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::bridgeToken()), QString()) << "never paired: nothing to lose";

    store->locked = false;
    pair();
    givePrinter();
    store->locked = true;
    // isPaired() answers while the keyring is locked, so it does not depend on reading the token.
    // That is what lets the runtime report a fault it can retry rather than a lost pairing.
    EXPECT_TRUE(runToEnd(*scheduler, SettingsStore::isPaired()));
    EXPECT_THROW(runToEnd(*scheduler, SettingsStore::bridgeToken()), SecureStoreError);

    startAndSettle();
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::offline);
    EXPECT_NE(runtime->currentStatus(), BridgeStatus::notPaired);
    ASSERT_TRUE(runtime->lastErrorMessage().has_value());
    EXPECT_TRUE(runtime->lastErrorMessage()->startsWith("Could not read the device credential: "))
        << runtime->lastErrorMessage()->toStdString();
    EXPECT_TRUE(logHas(*runtime, QStringLiteral("Retrying in 5s.")));
    EXPECT_EQ(store->values.value(QStringLiteral("bridge_token")), "device-token") << "the stored state is kept";
    // No session was ever obtained, so there is a single row, and it carries the keyring error
    // instead of asking the user to pair again.
    ASSERT_EQ(runtime->health().size(), 1);
    EXPECT_EQ(runtime->health().first().level, HealthLevel::warning) << "not the \"Not paired\" row";
    EXPECT_EQ(runtime->health().first().detail, *runtime->lastErrorMessage());

    store->locked = false;
    // The retry announced above falls due, reads the token and completes the start without any
    // call from the user.
    scheduler->advance(5s);
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);

    // A running bridge whose keyring locks while it rebuilds keeps running and tries again.
    store->locked = true;
    BridgeRuntimeTestAccess::lastSuccessAt(*runtime) = scheduler->monotonicNow() - 400s;
    // Run directly instead of waiting for the tick. The rebuild cannot read the credential, and
    // that must count as a passing failure: stopping here would leave a paired bridge idle until
    // someone restarted it.
    runToEnd(*scheduler, BridgeRuntimeTestAccess::checkWatchdog(*runtime));
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_NE(runtime->currentStatus(), BridgeStatus::notPaired);
    store->locked = false;
    runToEnd(*scheduler, BridgeRuntimeTestAccess::checkWatchdog(*runtime));
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    // Looks over the statuses published during the whole test, so a brief notPaired between two
    // checks would be caught too.
    EXPECT_FALSE(published.contains(BridgeStatus::notPaired));
}

TEST_F(BridgeRuntimeFaults, PushThatCouldNotConnectAtStartComesUpWithTheFirstRefreshThatSucceeds)
{
    pair();
    givePrinter();
    enablePush();
    server->sessionFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));
    startAndSettle();
    // The live connection's settings come with the session answer, so without a session no push
    // object is even made.
    EXPECT_TRUE(pushes.empty());
    EXPECT_FALSE(runtime->isPushConnected());
    EXPECT_TRUE(logHas(*runtime, QStringLiteral("Push unavailable — falling back to polling.")));

    scheduler->advance(5s); // the retry
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_TRUE(runtime->isPushConnected());
    const int pulls = count("pull");
    // Polling every 20 s would add five pulls in 100 s; at 120 s the first is not yet due, so the
    // count must not move.
    scheduler->advance(100s);
    EXPECT_EQ(count("pull"), pulls) << "with push up the bridge polls every 120 s, not every 20 s";
}

TEST_F(BridgeRuntimeFaults, AClockSetBackwardsFreezesNeitherReachabilityNorTheWatchdog)
{
    pair();
    givePrinter();
    startAndSettle();
    const int probesBefore = probe->probes;

    // Only the wall clock goes back. An age taken from it would be 13 s minus 3600 s, or -3587 s,
    // and the old result would look fresh for an hour.
    scheduler->shiftWallClock(-1h);
    scheduler->advance(13s);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(probe->probes, probesBefore + 1) << "a result 13 s old is stale whatever the wall clock says";

    // From now on nothing succeeds, and the clock goes back once more.
    for (int i = 0; i < 100; ++i)
        server->pullFailures.push_back(BridgeApiException(QStringLiteral("Could not reach the server.")));
    scheduler->shiftWallClock(-1h);
    // One minute beyond the 6 min limit, so that a watchdog tick is sure to fall after it.
    scheduler->advance(7min);
    EXPECT_TRUE(logHas(*runtime, QStringLiteral("Nothing has succeeded for 6m — rebuilding the connection.")));

    // Time asleep still counts: the watchdog sees the gap.
    scheduler->jump(10min);
    scheduler->advance(1min);
    EXPECT_TRUE(logHas(*runtime, QStringLiteral("This device was asleep — re-checking the network and printers.")));
}

TEST_F(BridgeRuntimeFaults, TheCredentialGoesOnlyToThePairedServersOrigin)
{
    // Scheme, host and port must all agree. Letter case, a trailing slash and a written default
    // port make no difference, so row 2 passes with :443 against no port. The host is compared
    // whole, not by its beginning, and a name before @ is not part of it.
    const struct {
        const char *url;
        const char *server;
        bool allowed;
    } rules[] = {
        {"https://shop.example/auth", "https://shop.example", true},
        {"HTTPS://Shop.Example:443/auth", "https://shop.example/", true},
        {"https://push.example/auth", "https://shop.example", false},
        {"https://shop.example.evil.example/auth", "https://shop.example", false},
        {"https://shop.example:8443/auth", "https://shop.example", false},
        {"https://user@evil.example/auth", "https://shop.example", false},
        {"http://shop.example/auth", "https://shop.example", false},
        {"http://127.0.0.1:8080/auth", "http://127.0.0.1:8080", true},
        {"http://127.0.0.2:8080/auth", "http://127.0.0.1:8080", false},
        {"ws://shop.example/auth", "http://shop.example", false},
        {"file:///etc/passwd", "http://shop.example", false},
        {"", "https://shop.example", false},
    };
    for (const auto &rule : rules)
        EXPECT_EQ(credentialMayTravelTo(QString::fromUtf8(rule.url), QString::fromUtf8(rule.server)), rule.allowed)
            << rule.url << " for " << rule.server;

    // Push authorisation follows the rule: an endpoint elsewhere means no live connection (polling only),
    // with a line in the activity log.
    givePrinter();
    const struct {
        const char *server;
        const char *authEndpoint;
        bool pushMade;
    } sessions[] = {
        {"https://shop.example", "https://shop.example/broadcasting/auth", true},
        {"https://shop.example", "http://shop.example/broadcasting/auth", false},
        {"https://shop.example", "https://collector.example/broadcasting/auth", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/broadcasting/auth", true},
    };
    for (const auto &session : sessions) {
        SCOPED_TRACE(session.authEndpoint);
        pair(QString::fromUtf8(session.server));
        enablePush();
        // Set after enablePush(), so that this address is the one the session hands out.
        server->sessionAnswer.realtime->authEndpoint = QString::fromUtf8(session.authEndpoint);
        // The list grows over the passes, so only the difference shows whether this bridge made a
        // push object.
        const size_t before = pushes.size();
        BridgeRuntime bridge(collaborators());
        runToEnd(*scheduler, bridge.start());
        EXPECT_EQ(pushes.size() - before, session.pushMade ? 1u : 0u);
        EXPECT_EQ(bridge.isPushConnected(), session.pushMade);
        // The log line must appear exactly when push is withheld: its absence in the allowed cases
        // is checked as well.
        EXPECT_EQ(logHas(bridge, QStringLiteral("Push authorisation address is not on the paired server; the "
                                                "credential is not sent there.")),
                  !session.pushMade);
        runToEnd(*scheduler, bridge.stop());
    }
}
