// The pairing screen as the user operates it: the fields' rules, the server chips, an attempt and its outcome.
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "support/gated_secure_store.h"
#include "ui/screens/pairing_screen.h"
#include "ui/ui_fixture.h"

#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>

namespace {

class PairingScreenView : public UiFixture {
protected:
    // Null whenever the top page is not a pairing screen, for example once the console has opened,
    // so call it only while that page is on top.
    PairingScreen *screen() const { return qobject_cast<PairingScreen *>(topModel()); }
    bool connectEnabled() const { return item(QStringLiteral("connectButton"))->isEnabled(); }
    bool chipSelected(const QString &name) const { return item(name)->property("selected").toBool(); }
};

} // namespace

TEST_F(PairingScreenView, FirstUseOffersTheProductionServerSelectedAndNoRecentServers)
{
    launch(false);

    EXPECT_EQ(text("pairingTitle"), "Connect this device");
    EXPECT_FALSE(shown("backButton"));
    EXPECT_EQ(text("introduction"),
              "In the web app, open Settings and choose Connect device. Enter the code it shows you.");
    EXPECT_EQ(text("serverField"), PairingScreen::productionServerUrl());
    EXPECT_EQ(item("serverField")->property("placeholderText").toString(), PairingScreen::productionServerUrl());
    EXPECT_EQ(text("suggestedCaption"), "Suggested");
    EXPECT_EQ(text("suggestedChip0"), "app.quillbeam.com");
    EXPECT_EQ(text("suggestedChip1"), "dev.quillbeam.com");
    EXPECT_TRUE(chipSelected("suggestedChip0"));
    EXPECT_FALSE(chipSelected("suggestedChip1"));
    EXPECT_FALSE(shown("recent"));
    EXPECT_EQ(item("nameField")->property("placeholderText").toString(), "Kitchen tablet");
    EXPECT_FALSE(shown("errorLine"));
    EXPECT_EQ(text("connectButton"), "Connect");
    // The server is already filled in, so only the code is missing; a name is not required.
    EXPECT_FALSE(connectEnabled());
    EXPECT_EQ(text("footnote"), "The code expires after two minutes and works only once.");
}

TEST_F(PairingScreenView, TheCodeFieldKeepsAsciiLettersAndDigitsInUpperCaseAndAtMostEight)
{
    struct Case {
        const char *typed;
        const char *shown;
        bool canConnect;
    };
    const Case cases[] = {
        {"abc", "ABC", false},           // three characters are not enough
        {"abcd", "ABCD", true},          // the fourth one is
        {"ab-c d", "ABCD", true},        // a dash and a space are dropped
        {"abé", "AB", false},            // so is an accented letter
        {"k7x2m9q4z", "K7X2M9Q4", true}, // the ninth character is ignored
    };
    launch(false);
    for (const Case &c : cases) {
        typeInto(QStringLiteral("codeField"), QString());
        // Each case must start from an empty code, or characters left by the previous one would
        // count towards the limit of eight. The settling lets the field follow the screen before
        // typing begins.
        screen()->editCode(QString());
        settleUi();
        // The accented letter takes two bytes in the source, so the text must be read as UTF-8 to
        // reach the field as one character.
        typeInto(QStringLiteral("codeField"), QString::fromUtf8(c.typed));
        EXPECT_EQ(text("codeField"), c.shown) << c.typed;
        // The field and the screen object are compared separately, because a field could show the
        // filtered text while the screen still held the raw input.
        EXPECT_EQ(screen()->codeText(), c.shown) << c.typed;
        EXPECT_EQ(connectEnabled(), c.canConnect) << c.typed;
    }
}

TEST_F(PairingScreenView, ClearingTheServerFieldDisablesConnectAndDeselectsEveryChip)
{
    launch(false);
    typeInto(QStringLiteral("codeField"), QStringLiteral("ABCD"));
    ASSERT_TRUE(connectEnabled());

    // The code stays at ABCD, so the empty server alone must account for the disabled button.
    clearField(QStringLiteral("serverField"));

    EXPECT_EQ(text("serverField"), "");
    EXPECT_FALSE(connectEnabled());
    EXPECT_FALSE(chipSelected("suggestedChip0"));
    EXPECT_FALSE(chipSelected("suggestedChip1"));
}

TEST_F(PairingScreenView, TappingAChipReplacesTheServerAndClearsTheErrorLine)
{
    redeem = [](QString, QString, QString) { return refuseCode(QStringLiteral("That pairing code did not work.")); };
    launch(false);
    typeInto(QStringLiteral("codeField"), QStringLiteral("WXYZ"));
    typeInto(QStringLiteral("nameField"), QStringLiteral("Bar till"));
    // The refusal must leave the code and the name in place and the button enabled, so that the
    // user can correct one thing and try again.
    click(QStringLiteral("connectButton"));

    EXPECT_TRUE(shown("errorLine"));
    EXPECT_EQ(text("errorLine"), "That pairing code did not work.");
    EXPECT_TRUE(connectEnabled());
    EXPECT_EQ(text("connectButton"), "Connect");
    EXPECT_EQ(text("codeField"), "WXYZ");
    EXPECT_EQ(text("nameField"), "Bar till");

    click(QStringLiteral("suggestedChip1"));
    EXPECT_FALSE(shown("errorLine"));
    EXPECT_EQ(text("serverField"), PairingScreen::developmentServerUrl());
    EXPECT_TRUE(chipSelected("suggestedChip1"));
    EXPECT_FALSE(chipSelected("suggestedChip0"));
}

TEST_F(PairingScreenView, WhileAnAttemptRunsTheButtonSaysConnectingAndCannotBePressedAgain)
{
    // Holds the attempt open until finish() is called, which gives the test time to look at the
    // screen in its busy state.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    int attempts = 0;
    redeem = [&attempts, gate](QString, QString, QString) -> QCoro::Task<PairingResult> {
        ++attempts;
        co_await gate->future();
        throw BridgeApiException(QStringLiteral("Could not reach the server."));
    };
    launch(false);
    typeInto(QStringLiteral("codeField"), QStringLiteral("ABCD"));
    click(QStringLiteral("connectButton"));

    EXPECT_EQ(text("connectButton"), "Connecting…");
    EXPECT_FALSE(connectEnabled());
    // Return in the code field also starts an attempt, without going through the button, so a
    // disabled button alone would not prevent a second one. The count must stay at 1.
    item(QStringLiteral("codeField"))->forceActiveFocus();
    key(Qt::Key_Return);
    EXPECT_EQ(attempts, 1);

    gate->finish();
    // The coroutine resumes through the event loop after finish(), so the outcome can be read only
    // once busy() has dropped.
    ASSERT_TRUE(waitFor([&] { return !screen()->busy(); }));
    settleUi();
    EXPECT_EQ(text("connectButton"), "Connect");
    EXPECT_EQ(text("errorLine"), "Could not reach the server.");
}

TEST_F(PairingScreenView, AServerAddressOfAnotherSchemeIsRefusedWithoutAskingAnyServer)
{
    launch(false);
    clearField(QStringLiteral("serverField"));
    typeInto(QStringLiteral("serverField"), QStringLiteral("ftp://x"));
    typeInto(QStringLiteral("codeField"), QStringLiteral("ABCD"));
    click(QStringLiteral("connectButton"));

    ASSERT_TRUE(waitFor([&] { return !screen()->busy(); }));
    settleUi();
    EXPECT_EQ(text("errorLine"), "The server address must begin with https:// or http://.");
    // The fixture adds an entry here for a redeemed code, so an empty list shows that the address
    // was rejected before any exchange.
    EXPECT_TRUE(redeemed.isEmpty());
    EXPECT_EQ(app->top()->kind(), "pair");
}

TEST_F(PairingScreenView, ACredentialThatCannotBeStoredIsShownAndLeavesThePairingScreen)
{
    QTemporaryDir config;
    const auto secure = std::make_shared<GatedSecureStore>(scheduler);
    secure->refuseWrites = true;
    // Installed before launch, so that the whole attempt runs against the store that refuses
    // writes.
    SettingsStore::use(std::make_shared<QSettingsPreferences>(config.filePath(QStringLiteral("bridge.ini"))), secure);
    launch(false);
    typeInto(QStringLiteral("codeField"), QStringLiteral("ABCD"));
    click(QStringLiteral("connectButton"));

    ASSERT_TRUE(waitFor([&] { return !screen()->busy(); }));
    settleUi();
    EXPECT_EQ(text("errorLine"),
              "The server accepted the code, but this computer could not store the pairing "
              "(could not write to the system keyring (refused)). Fix that and connect again with a new code.");
    EXPECT_EQ(text("connectButton"), "Connect");
    // The pairing page is still on top after the failure, ready for a new code.
    EXPECT_EQ(app->top()->kind(), "pair");
    // The failed attempt must not leave a server address behind without the credential that
    // belongs to it.
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::serverUrl()), "");
    // The settings are shared by the whole process, so they must let go of these stores before the
    // temporary folder is deleted at the end of the test.
    SettingsStore::use(nullptr, nullptr);
}

TEST_F(PairingScreenView, EnterInTheCodeFieldConnectsWithTheNormalisedServerAndRemembersIt)
{
    launch(false);
    clearField(QStringLiteral("serverField"));
    typeInto(QStringLiteral("serverField"), QStringLiteral("  shop.example.com:8443// "));
    typeInto(QStringLiteral("codeField"), QStringLiteral("abcd"));
    key(Qt::Key_Return);

    ASSERT_EQ(redeemed, QStringList{"ABCD|Bridge device|https://shop.example.com:8443"});
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::recentServers()), QStringList{"https://shop.example.com:8443"});
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::serverUrl()), "https://shop.example.com:8443");
    // Paired: the console is the only page now.
    EXPECT_EQ(app->depth(), 1);
    EXPECT_EQ(app->top()->kind(), "console");

    // The next pairing screen (after unpairing) offers that server first among the recent ones.
    click(QStringLiteral("unpairButton"));
    ASSERT_EQ(app->top()->kind(), "pair");
    EXPECT_TRUE(shown("recent"));
    EXPECT_EQ(text("recentCaption"), "Recently used");
    EXPECT_EQ(text("recentChip0"), "shop.example.com:8443");
    // The field is filled with the last server in its normalised form, which matches the chip's
    // address and so selects it, although the chip's label leaves out the scheme.
    EXPECT_TRUE(chipSelected("recentChip0"));
    EXPECT_EQ(text("serverField"), "https://shop.example.com:8443");
}

TEST_F(PairingScreenView, ChipLabelsShowTheHostAndOnlyAPortThatIsNotTheDefault)
{
    // The default port depends on the scheme: 443 is dropped after https and 80 after http, but 80
    // after https stays because it changes where the connection goes. Text that is not an address
    // comes back unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"https://shop.example", "shop.example"},
        {"https://shop.example:443", "shop.example"},
        {"http://shop.example:80", "shop.example"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"https://shop.example:80", "shop.example:80"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto &[address, label] : cases)
        EXPECT_EQ(PairingScreen::shortLabel(QString::fromUtf8(address)), QString::fromUtf8(label)) << address;
}

TEST_F(PairingScreenView, AScreenClosedDuringItsAttemptStillStoresTheCredentialButShowsNoConsole)
{
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    // The name is taken by value, so the coroutine keeps its own copy while it is suspended and
    // can still return it after the screen has closed.
    redeem = [gate](QString, QString name, QString) -> QCoro::Task<PairingResult> {
        co_await gate->future();
        co_return PairingResult(QStringLiteral("late-token"), name);
    };
    // The link supplies the code, so Connect works without typing. It also opens a pairing page on
    // top of the first one, hence the depth of 2 and a back button to leave by.
    links.setInitialLink(QStringLiteral("quillbeam://pair?code=LATE1234"));
    launch(false);
    ASSERT_EQ(app->depth(), 2);
    click(QStringLiteral("connectButton"));
    // Leaves the page while its attempt is still suspended at the gate.
    click(QStringLiteral("backButton"));
    ASSERT_EQ(app->depth(), 1);

    gate->finish();
    // The page that made the attempt is gone, so its busy() cannot be watched; the stored token is
    // the sign that the attempt has ended.
    ASSERT_TRUE(waitFor([&] { return runToEnd(*scheduler, SettingsStore::bridgeToken()) == "late-token"; }));
    settleUi();
    EXPECT_EQ(runToEnd(*scheduler, SettingsStore::recentServers()), QStringList{PairingScreen::productionServerUrl()});
    // The late result is saved but starts nothing: the runtime stays stopped, persistence is not
    // requested and the remaining pairing page is not replaced.
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(daemon.persistenceEnabled, 0);
    EXPECT_EQ(app->top()->kind(), "pair");
}
