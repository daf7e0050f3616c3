/*
 * Checks the rows that tell a user whether printing works, and the updater's row and install rule.
 * The runtime derives its rows on request from its session, printer list, network snapshot, probe
 * time and last error, so several tests set these fields directly and read health() without
 * starting anything. One test runs a real start, drain and refresh to see how a server fault
 * enters and leaves the list. Row order matters, because the tests pick rows by position.
 */
#include "support/runtime_fixture.h"

#include "bridge/app_health.h"
#include "bridge/runtime/update_service.h"

using namespace std::chrono_literals;

using BridgeRuntimeHealth = RuntimeFixture;

namespace {

// With nullopt as ip this makes a printer without a network address, which the Printing row treats
// differently from one that failed to answer.
BridgePrinter healthRowPrinter(qint64 id, std::optional<QString> ip, bool reachable)
{
    BridgePrinter printer;
    printer.id = id;
    printer.ip = std::move(ip);
    printer.reachable = reachable;
    return printer;
}

} // namespace

TEST_F(BridgeRuntimeHealth, WithoutASessionOnlyThePairingRowShowsEvenWithAnError)
{
    // The list is compared as a whole, so this also proves that the stored error adds no Server
    // row while there is no session.
    BridgeRuntimeTestAccess::lastError(*runtime) = QStringLiteral("Could not reach the server.");
    EXPECT_EQ(runtime->health(), (QList<ServiceHealth>{{"Pairing", HealthLevel::down,
                                                        "Not paired. Connect this device from the web app."}}));
}

TEST_F(BridgeRuntimeHealth, ThePrintingRowSaysWhyNothingCanPrint)
{
    const NetworkSnapshot lan({"wifi"}, {"192.168.1.20"});
    const NetworkSnapshot mobileOnly({"mobile"}, {"84.12.3.4"});
    struct Case {
        const char *name;
        QList<BridgePrinter> printers;
        NetworkSnapshot network;
        HealthLevel level;
        QString detail;
    };
    // The order of reasons shows in the cases: offline and mobile data are named before a missing
    // answer, though the printer is equally unreachable in all three. One reachable printer is
    // enough for good. In the last case printer 1 has no address and counts as reachable despite
    // its false flag, which gives 1 of 2.
    const QList<Case> cases{
        {"no printers", {}, lan, HealthLevel::warning, "No printers are set up for this business yet."},
        {"offline",
         {healthRowPrinter(1, "192.168.1.50", false)},
         offlineSnapshot,
         HealthLevel::down,
         "This device is offline, so no printer can be reached."},
        {"mobile data",
         {healthRowPrinter(1, "192.168.1.50", false)},
         mobileOnly,
         HealthLevel::down,
         "This device is on mobile data only. Join the WiFi the printer is on."},
        {"nothing answered",
         {healthRowPrinter(1, "192.168.1.50", false)},
         lan,
         HealthLevel::down,
         "No printer answered on this network. Check the printer is on and on the same WiFi."},
        {"one of two, never probed",
         {healthRowPrinter(1, "192.168.1.50", true), healthRowPrinter(2, "192.168.1.51", false)},
         lan,
         HealthLevel::good,
         "1 of 2 printers reachable from here."},
        {"a printer without address counts",
         {healthRowPrinter(1, std::nullopt, false), healthRowPrinter(2, "192.168.1.51", false)},
         lan,
         HealthLevel::good,
         "1 of 2 printers reachable from here."},
    };
    // An empty session is enough to replace the Pairing row with the Printing row. No probe time
    // is set, so the details carry no "Checked" suffix.
    BridgeRuntimeTestAccess::session(*runtime) = BridgeSession();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BridgeRuntimeTestAccess::printers(*runtime) = c.printers;
        monitor->moveTo(c.network);
        const ServiceHealth row = runtime->health().first();
        EXPECT_EQ(row.title, "Printing");
        EXPECT_EQ(row.level, c.level);
        EXPECT_EQ(row.detail, c.detail);
    }
}

TEST_F(BridgeRuntimeHealth, TheCheckSuffixFollowsTheAgeOfTheLastProbe)
{
    BridgeRuntimeTestAccess::session(*runtime) = BridgeSession();
    BridgeRuntimeTestAccess::printers(*runtime) = {healthRowPrinter(1, "192.168.1.50", true)};
    struct Case {
        std::optional<std::chrono::seconds> age;
        QString suffix;
    };
    // The ages sit on the borders: 29 s is still "just now" and 30 s is not. Minutes are cut off
    // rather than rounded, so 119 s is one minute and 150 s, two and a half, is two.
    for (const Case &c : {Case{std::nullopt, ""}, Case{29s, " Checked just now."}, Case{30s, " Checked a minute ago."},
                          Case{119s, " Checked a minute ago."}, Case{150s, " Checked 2 minutes ago."}}) {
        // Cleared first, so that the case without an age means "never probed" whatever ran before
        // it.
        BridgeRuntimeTestAccess::reachabilityCheckedAt(*runtime).reset();
        if (c.age)
            BridgeRuntimeTestAccess::reachabilityCheckedAt(*runtime) = scheduler->monotonicNow() - *c.age;
        EXPECT_EQ(runtime->health().first().detail, "1 of 1 printers reachable from here." + c.suffix);
    }
}

TEST_F(BridgeRuntimeHealth, NetworkLiveConnectionAndServerRows)
{
    pair();
    givePrinter();
    startAndSettle();
    // One queued failure: the first drain meets it, and the pulls after it succeed.
    server->pullFailures.push_back(BridgeApiException(QStringLiteral("Server Error"), 500));
    runToEnd(*scheduler, runtime->drainQueue().wait());

    QList<ServiceHealth> rows = runtime->health();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[1], (ServiceHealth{"Network", HealthLevel::good,
                                      "On wifi. Printers are re-checked automatically whenever this changes."}));
    // Push was not enabled here, so the row warns, and its 20 seconds match the polling interval
    // used while push is down.
    EXPECT_EQ(rows[2], (ServiceHealth{"Live connection", HealthLevel::warning,
                                      "Live connection is down, so print jobs may be up to 20 seconds late."}));
    EXPECT_EQ(rows[3], (ServiceHealth{"Server", HealthLevel::down,
                                      "The server had a problem. It has been logged — try again shortly."}));

    // Pull and refresh are told apart on purpose. This pull succeeds but the Server row stays;
    // only the refresh below removes it.
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(runtime->health().size(), 4) << "a successful pull alone keeps the Server row";
    runToEnd(*scheduler, runtime->refresh());
    EXPECT_EQ(runtime->health().size(), 3) << "a successful refresh clears it";
}

TEST(UpdateHealth, OneRowPerStateThatNeedsAttention)
{
    UpdateService updates;
    // Set for all the cases, though only the available state shows it; the others must ignore it.
    updates.availableVersion = QStringLiteral("1.4.0");
    struct Case {
        UpdateState state;
        QList<ServiceHealth> rows;
    };
    for (const Case &c : QList<Case>{
             {UpdateState::unknown, {}},
             {UpdateState::upToDate, {}},
             {UpdateState::available, {{"Update", HealthLevel::warning, "Version 1.4.0 is available."}}},
             {UpdateState::downloading,
              {{"Update", HealthLevel::good, "Downloading in the background. Printing is unaffected."}}},
             {UpdateState::readyToInstall,
              {{"Update", HealthLevel::good, "Downloaded. It will install by itself once printing is idle."}}}}) {
        // The same service moves through the states, so each row must come from the current state
        // alone, with nothing kept from the one before.
        updates.state = c.state;
        EXPECT_EQ(_updateHealth(updates), c.rows);
    }
}

TEST(UpdateService, InstallsOnlyWhenReadyAndIdleAndAsksNothingOtherwise)
{
    UpdateService updates;
    int asked = 0;
    // Counts how often it is asked, which shows whether the state is checked before the idle
    // question.
    auto idle = [&] {
        ++asked;
        return true;
    };
    // The service is still in its initial state, so the task ends without calling the predicate.
    // waitFor() blocks until the task is done, so the counts can be read right after it.
    QCoro::waitFor(updates.installWhenIdle(idle));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(updates.installs, 0);

    updates.state = UpdateState::readyToInstall;
    // Ready but busy: nothing is installed and the state stays ready, so the next call, with
    // printing idle, installs once.
    QCoro::waitFor(updates.installWhenIdle([] { return false; }));
    EXPECT_EQ(updates.installs, 0);
    QCoro::waitFor(updates.installWhenIdle(idle));
    EXPECT_EQ(updates.installs, 1);
}
