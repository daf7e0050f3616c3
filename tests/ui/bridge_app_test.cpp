// The app shell's navigation: the first page, pairing links, the end of pairing and unpairing.
#include "bridge/runtime/deep_link_listener.h"
#include "ui/screens/pairing_screen.h"
#include "ui/ui_fixture.h"

namespace {

// Looks at navigation from two sides: kinds() asks the app's own list of pages, and stackDepth()
// asks the QML stack on screen. Tests that check both notice when one changes without the other.
class AppShell : public UiFixture {
protected:
    // Lists the pages from bottom to top, so {"console", "pair"} means a pairing screen lying over
    // the console.
    QStringList kinds() const
    {
        QStringList result;
        for (QObject *page : app->pages())
            result << qobject_cast<ScreenPage *>(page)->kind();
        return result;
    }
    int stackDepth() const { return root->findChild<QQuickItem *>(QStringLiteral("stack"))->property("depth").toInt(); }
};

} // namespace

TEST_F(AppShell, OpensOnTheConsoleWhenPairedAndOnThePairingScreenOtherwise)
{
    launch(true);
    EXPECT_EQ(kinds(), QStringList{"console"});
    EXPECT_EQ(topPage()->objectName(), "consolePage");
    // The first interface has to be closed before the same test can launch another one with the
    // opposite pairing state.
    closeInterface();

    launch(false);
    EXPECT_EQ(kinds(), QStringList{"pair"});
    EXPECT_EQ(topPage()->objectName(), "pairingPage");
    EXPECT_EQ(app->title(), "QuillBeam Bridge");
}

TEST_F(AppShell, ALaunchLinkPutsAPairingScreenWithItsCodeOverTheLandingOne)
{
    // Set before launch(), because the initial link is picked up while the app starts; links that
    // come later go through deliver().
    links.setInitialLink(QStringLiteral("quillbeam://pair?code=abcd1234"));
    launch(false);

    EXPECT_EQ(kinds(), (QStringList{"pair", "pair"}));
    EXPECT_EQ(stackDepth(), 2);
    EXPECT_EQ(text("codeField"), "ABCD1234");
    EXPECT_TRUE(shown("backButton"));

    click(QStringLiteral("backButton"));
    EXPECT_EQ(kinds(), QStringList{"pair"});
    EXPECT_EQ(stackDepth(), 1);
    // The code belonged to the upper screen only. The landing screen below never received it, and
    // being the last page it offers no way back.
    EXPECT_EQ(text("codeField"), "");
    EXPECT_FALSE(shown("backButton"));
}

TEST_F(AppShell, ALinkWhileTheConsoleShowsAsksFirstAndOpensPairingOnTopOnlyWhenAnsweredYes)
{
    launch(true);
    // Kept to show at the end that the console under the pairing screen is the same object, not
    // one built anew.
    QObject *console = app->top();
    // A dialog that cannot be found counts as closed, just like one that exists but is not
    // visible.
    const auto linkQuestionOpen = [&] {
        QObject *dialog = find(QStringLiteral("linkQuestionDialog"), true);
        return dialog && dialog->property("visible").toBool();
    };
    links.deliver(QStringLiteral("quillbeam://pair?code=wx-yz 99 long"));
    settleUi();

    EXPECT_EQ(kinds(), QStringList{"console"});
    ASSERT_TRUE(linkQuestionOpen());
    EXPECT_TRUE(app->linkQuestion().startsWith(QStringLiteral("This computer is already paired with ")));
    EXPECT_TRUE(app->linkQuestion().endsWith(QStringLiteral(". Pair it with a new code?")));
    EXPECT_EQ(text(QStringLiteral("linkQuestionText")), app->linkQuestion());

    click(QStringLiteral("linkQuestionNo"));
    EXPECT_TRUE(app->linkQuestion().isEmpty());
    EXPECT_TRUE(waitFor([&] { return !linkQuestionOpen(); })); // after its closing transition
    EXPECT_EQ(kinds(), QStringList{"console"});

    // The same link again, because "No" dropped the first one. Without its hyphen and spaces the
    // code is "wxyz99long"; cut to eight characters and put in upper case it becomes "WXYZ99LO".
    links.deliver(QStringLiteral("quillbeam://pair?code=wx-yz 99 long"));
    settleUi();
    ASSERT_TRUE(linkQuestionOpen());
    click(QStringLiteral("linkQuestionYes"));
    EXPECT_TRUE(waitFor([&] { return !linkQuestionOpen(); }));
    EXPECT_EQ(kinds(), (QStringList{"console", "pair"}));
    // The code field's own rule: ASCII letters and digits, at most eight, in upper case.
    EXPECT_EQ(text("codeField"), "WXYZ99LO");

    key(Qt::Key_Escape);
    EXPECT_EQ(kinds(), QStringList{"console"});
    EXPECT_EQ(app->top(), console);
    EXPECT_EQ(topPage()->objectName(), "consolePage");
}

TEST_F(AppShell, ALinksCodeFollowsTheCodeFieldsRule)
{
    // Launched unpaired, so a link opens its screen without the question in between.
    launch(false);
    const struct {
        const char *link;
        const char *shown; // nullptr: no pairing screen is opened
    } cases[] = {
        {"quillbeam://pair?code=ab12cd34ef56", "AB12CD34"},
        {"quillbeam://pair?code=%D9%A1%D9%A2xy%C3%A9z", "XYZ"}, // Arabic-Indic digits and a letter with accent
        {"quillbeam://pair?code=%1B%5B2J", "2J"},
        {"quillbeam://pair?code=---", nullptr},
    };
    // The codes are percent-decoded before the rule applies: "%1B%5B2J" is an escape character,
    // "[", "2" and "J", of which "2J" remains. The code "---" leaves nothing, and a code with
    // nothing left opens no screen.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        links.deliver(QString::fromUtf8(c.link));
        settleUi();
        if (!c.shown) {
            EXPECT_EQ(kinds(), QStringList{"pair"});
            continue;
        }
        ASSERT_EQ(kinds(), (QStringList{"pair", "pair"}));
        EXPECT_EQ(text("codeField"), QString::fromUtf8(c.shown));
        // Takes the link's screen off again, so that each case starts from the landing screen
        // alone.
        EXPECT_TRUE(app->back());
        settleUi();
    }
}

TEST_F(AppShell, LinksThatAreNotPairingLinksChangeNothing)
{
    launch(true);
    // In turn: another scheme, no code at all, an empty code, another action than "pair", and text
    // that is no link.
    for (const char *link : {"https://pair?code=ABCD", "quillbeam://pair",
                             "quillbeam://pair?code=", "quillbeam://open?code=ABCD", "not a link"}) {
        links.deliver(QString::fromUtf8(link));
        settleUi();
        EXPECT_EQ(kinds(), QStringList{"console"}) << link;
    }
}

TEST_F(AppShell, ACodeBeforeTheFirstFrameIsDropped)
{
    // Built directly and not through launch(), so that the test itself decides when shown() is
    // called. The same code is ignored before that call and opens a second page after it.
    BridgeApp shell(false, services());
    shell._onPairingCode(QStringLiteral("ABCD"));
    EXPECT_EQ(shell.depth(), 1);

    shell.shown();
    shell._onPairingCode(QStringLiteral("ABCD"));
    EXPECT_EQ(shell.depth(), 2);
}

TEST_F(AppShell, AfterPairingTheConsoleIsTheOnlyPageAndTheBridgeRunsWithKeepRunningAsked)
{
    pair(); // the server's answers for the runtime's start
    links.setInitialLink(QStringLiteral("quillbeam://pair?code=FROMLINK"));
    launch(false);
    ASSERT_EQ(kinds(), (QStringList{"pair", "pair"}));

    click(QStringLiteral("connectButton"));
    // Redeeming the code runs asynchronously, so the click returns before the console has replaced
    // the pairing screens.
    ASSERT_TRUE(waitFor([&] { return app->top()->kind() == "console"; }));
    settleUi();

    // Each entry joins the code, the device name and the server address. "FROMLINK" has exactly
    // eight letters and so passes the code rule unshortened.
    EXPECT_EQ(redeemed, QStringList{"FROMLINK|Bridge device|https://shop.example"});
    // Both pairing screens are gone, not merely covered. With a single page left, back() returns
    // false and the Escape and Back keys have nothing to close.
    EXPECT_EQ(kinds(), QStringList{"console"});
    EXPECT_EQ(stackDepth(), 1);
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(daemon.persistenceEnabled, 1);
    EXPECT_FALSE(app->back());
    key(Qt::Key_Escape);
    key(Qt::Key_Back);
    EXPECT_EQ(kinds(), QStringList{"console"});
}

TEST_F(AppShell, UnpairingLeavesOnePairingScreenWithTheStoredServerAndAnEmptyCode)
{
    pair(QStringLiteral("https://shop.example:8443"));
    links.setInitialLink(QStringLiteral("quillbeam://pair?code=OVER"));
    launch(true);
    app->answerLinkQuestion(true); // paired: the link asks first
    // Closes the pairing screen that the link opened. Its code "OVER" must not turn up again in
    // the screen that unpairing creates, which is why the code field is checked below.
    click(QStringLiteral("backButton"));
    ASSERT_EQ(kinds(), QStringList{"console"});

    click(QStringLiteral("unpairButton"));

    EXPECT_EQ(unpairs, 1);
    EXPECT_EQ(kinds(), QStringList{"pair"});
    EXPECT_EQ(stackDepth(), 1);
    EXPECT_EQ(text("codeField"), "");
    EXPECT_EQ(text("serverField"), "https://shop.example:8443");
    EXPECT_FALSE(shown("backButton"));
}

TEST_F(AppShell, TheListenerHearsLaterLinksOnlyUntilItIsStopped)
{
    DeepLinkListener listener(links);
    QStringList codes;
    finishOnEventLoop(listener.start([&codes](const QString &code) { codes << code; }));
    EXPECT_TRUE(listener.isListening());
    // The listener passes on the cleaned code and not the raw text: the spaces go and the letters
    // become upper case.
    links.deliver(QStringLiteral("quillbeam://pair?code= ab12 "));
    settleUi(5);
    EXPECT_EQ(codes, QStringList{"AB12"});

    // Waits for the stop to finish before the next link is sent. "CD34" must then leave the list
    // as it was.
    finishOnEventLoop(listener.stop());
    EXPECT_FALSE(listener.isListening());
    links.deliver(QStringLiteral("quillbeam://pair?code=CD34"));
    settleUi(5);
    EXPECT_EQ(codes, QStringList{"AB12"});
}
