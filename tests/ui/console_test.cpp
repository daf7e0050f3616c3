// The console and its host: what it shows for the runtime's state, its menu, the quit question, the log and
// the Dock switch.
#include "bridge/settings/settings_store.h"
#include "ui/app/console_host.h"
#include "ui/screens/console_screen.h"
#include "ui/ui_fixture.h"

#include <QSettings>

namespace {

// Finds items by the names the QML gives them: a row called "header" has its parts under
// "headerIcon", "headerTitle" and "headerSubtitle". The helpers build on that pattern, so renaming
// a row there breaks the lookups here.
class Console : public UiFixture {
protected:
    // Null when the page on top is not the console, for instance after unpairing.
    ConsoleHost *host() const { return qobject_cast<ConsoleHost *>(topModel()); }
    QString iconOf(const QString &row) const
    {
        return item(row + QStringLiteral("Icon"))->property("glyph").toString();
    }
    QColor iconColourOf(const QString &row) const
    {
        return item(row + QStringLiteral("Icon"))->property("color").value<QColor>();
    }
    // Reads the colour from the page's own properties, so the tests compare a row with the role it
    // should have, such as "errorColor", and not with fixed colour values.
    QColor pageColour(const char *name) const { return topPage()->property(name).value<QColor>(); }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper; the
    // calling test goes on.
    void openMenu()
    {
        click(QStringLiteral("moreButton"));
        ASSERT_TRUE(find(QStringLiteral("moreMenu"))->property("visible").toBool());
    }
    bool menuEnabled(const QString &name) const { return find(name)->property("enabled").toBool(); }
    // Prepares what the server will answer, so it has to be called before the runtime starts and
    // asks for its session.
    void givePrinterAndSession(QStringList capabilities, QString profile)
    {
        server->sessionAnswer.deviceName = QStringLiteral("Front till");
        server->sessionAnswer.profileName = profile;
        server->sessionAnswer.userName = QStringLiteral("Ana");
        server->sessionAnswer.capabilities = capabilities;
        givePrinter();
    }
};

} // namespace

TEST_F(Console, TheTitleFollowsTheStatusAndTheMenuFollowsRunning)
{
    pair();
    givePrinterAndSession({QStringLiteral("print_relay")}, QStringLiteral("Corner Café"));
    launch(true);
    // launch(true) opens the console but does not start the runtime. The title follows the
    // runtime's status, so it does not yet reflect the pairing.
    EXPECT_EQ(text("consoleTitle"), "Bridge — Not paired");
    EXPECT_EQ(item("refreshButton")->property("tip").toString(), "Check again");
    EXPECT_EQ(item("moreButton")->property("tip").toString(), "More");
    EXPECT_EQ(text("startStopTitle"), "Start the bridge");
    EXPECT_EQ(text("startStopSubtitle"), "Resume receiving and printing jobs.");
    EXPECT_EQ(text("quitTitle"), "Quit QuillBeam Bridge");
    EXPECT_EQ(text("quitSubtitle"), "Closes the app and stops the background service.");
    openMenu();
    EXPECT_TRUE(menuEnabled("menuStart"));
    EXPECT_FALSE(menuEnabled("menuStop"));
    EXPECT_TRUE(menuEnabled("menuQuit"));
    EXPECT_EQ(text("menuStart"), "Start the bridge");
    EXPECT_EQ(text("menuStop"), "Stop the bridge");
    EXPECT_EQ(text("menuQuit"), "Quit");
    click(QStringLiteral("menuStart"));
    // Moves the test's scheduler forward instead of really waiting, which lets the start run to
    // its end. settleUi() then gives the window time to take over the new state.
    scheduler->advance(std::chrono::seconds(5));
    settleUi();

    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(text("consoleTitle"), "Bridge — Idle");
    openMenu();
    EXPECT_FALSE(menuEnabled("menuStart"));
    EXPECT_TRUE(menuEnabled("menuStop"));
    EXPECT_TRUE(menuEnabled("menuQuit"));
    click(QStringLiteral("menuStop"));
    // The fixture's stop action counts the request and leaves the runtime running. That is why the
    // power card still offers "Stop the bridge" below and a second click brings the count to two.
    EXPECT_EQ(stops, 1);

    // The power card offers the same choice.
    EXPECT_EQ(text("startStopTitle"), "Stop the bridge");
    EXPECT_EQ(text("startStopSubtitle"), "Stops printing on this device. Jobs already claimed finish first.");
    click(QStringLiteral("startStopRow"));
    EXPECT_EQ(stops, 2);
}

TEST_F(Console, BothWaysToQuitAskFirstAndOnlyQuitQuits)
{
    launch(true);

    openMenu();
    click(QStringLiteral("menuQuit"));
    ASSERT_TRUE(quitQuestionOpen());
    EXPECT_EQ(find(QStringLiteral("quitDialog"))->property("title").toString(), "Quit QuillBeam Bridge?");
    EXPECT_EQ(text("quitText"), "Printing stops on this device until the app is opened again. Jobs already claimed "
                                "finish first, and the device stays paired.");
    EXPECT_EQ(text("quitCancel"), "Cancel");
    EXPECT_EQ(text("quitConfirm"), "Quit");
    click(QStringLiteral("quitCancel"));
    // The dialog closes with a transition, so it stays visible for a moment after the click. The
    // next attempt must not begin before it has gone.
    EXPECT_TRUE(waitFor([&] { return !quitQuestionOpen(); }));
    EXPECT_EQ(quits, 0);

    click(QStringLiteral("quitRow"));
    ASSERT_TRUE(quitQuestionOpen());
    key(Qt::Key_Escape); // dismissed without an answer
    EXPECT_TRUE(waitFor([&] { return !quitQuestionOpen(); }));
    EXPECT_EQ(quits, 0);

    click(QStringLiteral("quitRow"));
    ASSERT_TRUE(quitQuestionOpen());
    click(QStringLiteral("quitConfirm"));
    EXPECT_TRUE(waitFor([&] { return !quitQuestionOpen(); }));
    EXPECT_EQ(quits, 1);
    // Quitting goes through an action of its own and does not also ask for a stop.
    EXPECT_EQ(stops, 0);
}

TEST_F(Console, TheLogShowsItsNewestFortyLinesAndSaysSoWhenEmpty)
{
    launch(true);
    EXPECT_TRUE(shown("emptyLog"));
    EXPECT_EQ(text("emptyLog"), "Nothing to report yet.");
    EXPECT_TRUE(items(QStringLiteral("logLine")).isEmpty());

    // Ten lines more than the console shows, so that the limit takes effect.
    for (int i = 1; i <= 50; ++i)
        BridgeRuntimeTestAccess::addLog(*runtime, QStringLiteral("line %1").arg(i));
    // Lines written without a notification appear with the next one.
    EXPECT_TRUE(items(QStringLiteral("logLine")).isEmpty());
    runtime->notifyListeners();
    settleUi();

    const QList<QQuickItem *> lines = items(QStringLiteral("logLine"));
    ASSERT_EQ(lines.size(), 40);
    EXPECT_TRUE(lines.first()->property("text").toString().endsWith("  line 50"));
    EXPECT_TRUE(lines.last()->property("text").toString().endsWith("  line 11"));
    EXPECT_FALSE(shown("emptyLog"));
}

TEST_F(Console, WithoutASessionTheHeaderSaysNotConnectedAndUnpairStillWorks)
{
    // Neither pair() nor a start comes before this, so the runtime has no session and the header
    // and capability rows show their fallbacks.
    launch(true);
    EXPECT_EQ(text("headerTitle"), "Not connected");
    EXPECT_EQ(text("headerSubtitle"), "This device is paired but has not reached the server yet. Check the network, "
                                      "or unpair to start over.");
    EXPECT_EQ(iconOf("header"), "link_off");
    EXPECT_EQ(iconOf("capability_print_relay"), "remove");
    EXPECT_EQ(iconOf("capability_background"), "remove");
    EXPECT_EQ(iconColourOf("capability_background"), pageColour("disabledColor"));
    EXPECT_FALSE(shown("oemWarning"));
    EXPECT_EQ(text("unpairButton"), "Unpair");

    // Unpairing needs no answer from the server: the action is called once and the shell goes to
    // the pairing screen.
    click(QStringLiteral("unpairButton"));
    EXPECT_EQ(unpairs, 1);
    EXPECT_EQ(app->top()->kind(), "pair");
}

TEST_F(Console, ASessionFillsTheHeaderAndTheCapabilityMatrix)
{
    pair();
    // Grants only one of the two capabilities, so that one row shows a check and the other a dash.
    // The profile name is empty on purpose.
    givePrinterAndSession({QStringLiteral("print_relay")}, QString());
    launch(true);
    startAndSettle();
    settleUi();

    EXPECT_EQ(iconOf("header"), "verified_user");
    EXPECT_EQ(text("headerTitle"), "Front till");
    // With an empty profile name nothing stands before the separator; only the user's name follows
    // it.
    EXPECT_EQ(text("headerSubtitle"), " · Ana");
    EXPECT_EQ(iconOf("capability_print_relay"), "check");
    EXPECT_EQ(iconColourOf("capability_print_relay"), pageColour("successColor"));
    EXPECT_EQ(text("capability_print_relayTitle"), "Printing");
    EXPECT_EQ(text("capability_print_relaySubtitle"), "Sends tickets to printers on this network.");
    EXPECT_EQ(iconOf("capability_background"), "remove");
    EXPECT_EQ(text("capability_backgroundTitle"), "Runs in background");
    EXPECT_EQ(text("capability_backgroundSubtitle"), "Keeps working while the app is closed.");
    EXPECT_EQ(text("guarantee0Title"), "Starts with the app");
    EXPECT_EQ(text("guarantee1Title"), "Keeps printing when the window is closed");
    EXPECT_EQ(text("guarantee2Title"), "Starts by itself at login");
    EXPECT_EQ(text("guarantee3Title"), "Comes back after a crash");
    EXPECT_EQ(iconOf("guarantee0"), "check");
}

TEST_F(Console, HealthRowsShowTheIconAndColourOfTheirLevel)
{
    launch(true);
    // Works on a copy of the current inputs and hands it straight to the screen. That way all four
    // health levels appear at once, without bringing the runtime into each state.
    ConsoleInputs inputs = host()->screen()->inputs();
    inputs.health = {{QStringLiteral("Server"), HealthLevel::good, QStringLiteral("Connected.")},
                     {QStringLiteral("Printers"), HealthLevel::warning, QStringLiteral("1 of 2 reachable.")},
                     {QStringLiteral("Live updates"), HealthLevel::down, QStringLiteral("Not connected.")},
                     {QStringLiteral("Network"), HealthLevel::neutral, QStringLiteral("Not checked yet.")}};
    // "Starts by itself at login" is the third guarantee, counted from zero, so this is the one
    // that shows up as guarantee2 below.
    inputs.guarantees.startsAtLogin = false;
    host()->screen()->rebuild(inputs);
    settleUi();

    const struct {
        const char *row, *icon, *colour, *title;
    } expected[] = {{"healthRow0", "check_circle", "successColor", "Server"},
                    {"healthRow1", "error_outline", "attentionColor", "Printers"},
                    {"healthRow2", "cancel", "errorColor", "Live updates"},
                    {"healthRow3", "remove_circle_outline", "disabledColor", "Network"}};
    // Each level has its own pair of icon and colour, and the order of the rows follows the order
    // of the inputs.
    for (const auto &row : expected) {
        EXPECT_EQ(iconOf(row.row), row.icon) << row.row;
        EXPECT_EQ(iconColourOf(row.row), pageColour(row.colour)) << row.row;
        EXPECT_EQ(text(QString::fromUtf8(row.row) + "Title"), row.title) << row.row;
    }
    EXPECT_EQ(text("healthRow1Subtitle"), "1 of 2 reachable.");
    EXPECT_EQ(iconOf("guarantee2"), "close");
    EXPECT_EQ(iconColourOf("guarantee2"), pageColour("errorColor"));
}

TEST_F(Console, AnUpdateRowFollowsTheRuntimesRows)
{
    launch(true);
    // Rows are numbered from zero, so the count before the update is also the index of the row
    // added after them: with four runtime rows, 0 to 3, the update is healthRow4.
    const int runtimeRows = int(runtime->health().size());
    updates.state = UpdateState::available;
    updates.availableVersion = QStringLiteral("2.1.0");
    // The two fields are plain assignments that the console does not notice by itself. They are
    // set first, so that the one notification finds both in place.
    updates.notifyListeners();
    settleUi();

    const QString last = QStringLiteral("healthRow%1").arg(runtimeRows);
    EXPECT_EQ(text(last + "Title"), "Update");
    EXPECT_EQ(text(last + "Subtitle"), "Version 2.1.0 is available.");
    // The same icon as a health row at warning level: an available update asks for attention but
    // is not an error.
    EXPECT_EQ(iconOf(last), "error_outline");
}

TEST_F(Console, TheDockSwitchAppearsOnlyOnceTheHostHasAnswered)
{
    // Holds the host's answer back until answerVisibility() is called. It has to be set before
    // launch(), because the console asks as soon as it is shown.
    daemon.answerAtOnce = false;
    launch(true);
    EXPECT_FALSE(shown("dockRow"));
    EXPECT_FALSE(host()->screen()->dockSwitchVisible());

    // Answers "hidden" on purpose: the row must appear because an answer came, whatever it says,
    // and the switch must then show the reported value.
    daemon.answerVisibility(false);
    settleUi();
    ASSERT_TRUE(shown("dockRow"));
    EXPECT_EQ(text("dockTitle"), "Show in the Dock");
    EXPECT_EQ(text("dockSubtitle"), "Turn this off to run as a background service only. The status icon stays, and "
                                    "opening it brings this window back.");
    EXPECT_FALSE(item("dockSwitch")->property("checked").toBool());
}

TEST_F(Console, FlippingTheDockSwitchOffStoresItAsksTheHostAndShowsWhatTheHostReports)
{
    launch(true);
    ASSERT_TRUE(item("dockSwitch")->property("checked").toBool());

    click(QStringLiteral("dockSwitch"));

    // Exactly one request, for hidden. Setting the switch from the host's report afterwards must
    // not send another.
    EXPECT_EQ(daemon.requestedVisibility, std::vector<bool>{false});
    EXPECT_EQ(daemon.visibilityQueries, 2); // when shown, and after the change
    EXPECT_FALSE(item("dockSwitch")->property("checked").toBool());
    QSettings stored(configDir.filePath(QStringLiteral("bridge.ini")), QSettings::IniFormat);
    // Looks for the name anywhere in the key, so a prefix before it does not matter, and expects
    // exactly one such entry.
    EXPECT_TRUE(stored.allKeys().filter(QStringLiteral("show_in_dock")).size() == 1)
        << stored.allKeys().join(' ').toStdString();
}

TEST_F(Console, AHostThatDoesNotAnswerLeavesTheSwitchOn)
{
    // Declared before the console that refers to it, so that it outlives it.
    MacosDaemon noHost; // no channel: every call takes its fall-back
    BridgeAppServices withoutHost = services();
    withoutHost.daemon = &noHost;
    ConsoleHost console(*runtime, updates, noHost, withoutHost.actions, {});
    settleUi();
    // The fall-back counts as an answer: unlike a host whose reply is still pending, a missing one
    // makes the switch appear at once, and in the on position.
    EXPECT_TRUE(console.screen()->dockSwitchVisible());
    EXPECT_TRUE(console.screen()->dockIconVisible());
}

TEST_F(Console, CheckAgainRefreshesAndShowsItWorksUntilTheRefreshEnds)
{
    pair();
    givePrinterAndSession({}, QStringLiteral("Shop"));
    launch(true);
    startAndSettle();
    settleUi();
    // Taken after the start has settled, so that only calls made by the refresh can raise the
    // number.
    const auto callsBefore = server->calls.size();
    // Set only now, so the start is not slowed down. The refresh then stays under way until the
    // scheduler advances, which gives the next checks a working state to look at.
    server->latency = std::chrono::seconds(2);

    click(QStringLiteral("refreshButton"));
    EXPECT_TRUE(shown("refreshIndicator"));
    // Disabled while the refresh runs, so a second click cannot begin another one.
    EXPECT_FALSE(item("refreshButton")->isEnabled());
    // Ten seconds are enough for five answers of two seconds each, even if the calls wait for one
    // another.
    scheduler->advance(std::chrono::seconds(10));
    settleUi();

    EXPECT_GT(server->calls.size(), callsBefore);
    EXPECT_FALSE(shown("refreshIndicator"));
    EXPECT_TRUE(item("refreshButton")->isEnabled());
}
