// The desktop application releases the view and its QML engine a while after the window is closed, and builds
// them again on the next "Show". What the user had lives in the view models, so a new view shows it as left.
#include "ui/ui_fixture.h"

#include "embedding/view/view_controller.h"
#include "ui/app/console_host.h"
#include "ui/screens/pairing_screen.h"

#include <QPointer>

#include <gtest/gtest.h>

namespace {

class ViewRelease : public UiFixture {
protected:
    ~ViewRelease() override { root = nullptr; } // the controller's, gone with it

    // A view controller over the fixture's app, as the desktop application runs the real one.
    void start(bool paired)
    {
        app = std::make_unique<BridgeApp>(paired, services());
        controller = std::make_unique<ViewController>(ViewController::LogicEntryPoint{
            []() -> QCoro::Task<> { co_return; },
            [this](QQmlEngine &viewEngine) { return createBridgeAppView(viewEngine, app.get()); }});
        ASSERT_TRUE(waitFor([&] { return controller->isStarted(); }));
        build();
    }
    void build()
    {
        window.resize(520, 1400);
        controller->attach(window);
        root = controller->rootItem();
        ASSERT_NE(root, nullptr) << controller->failure().toStdString();
        window.show();
        settleUi();
    }
    // What the desktop application does 30 s after the window closed.
    void release()
    {
        window.hide();
        QPointer<QQmlEngine> viewEngine = controller->engine();
        QPointer<QQuickItem> view = root;
        controller->releaseView();
        root = nullptr;
        settleUi(5);
        ASSERT_TRUE(viewEngine.isNull());
        ASSERT_TRUE(view.isNull());
    }

    std::unique_ptr<ViewController> controller;
};

TEST_F(ViewRelease, ThePairingScreenKeepsTheTypedCodeAndTheChosenServer)
{
    start(false);
    typeInto(QStringLiteral("codeField"), QStringLiteral("k7x2"));
    click(QStringLiteral("suggestedChip1"));
    ASSERT_EQ(text("codeField"), "K7X2");
    auto *screen = qobject_cast<PairingScreen *>(app->top());
    ASSERT_EQ(screen->currentServer(), PairingScreen::developmentServerUrl());

    release();
    build();

    EXPECT_EQ(topPage()->objectName(), "pairingPage");
    EXPECT_EQ(app->depth(), 1);
    EXPECT_EQ(text("codeField"), "K7X2");
    EXPECT_EQ(text("serverField"), PairingScreen::developmentServerUrl());
    EXPECT_TRUE(item("suggestedChip1")->property("checked").toBool());
    EXPECT_FALSE(item("suggestedChip0")->property("checked").toBool());
    // And the new view works: typing goes on where it stopped.
    typeInto(QStringLiteral("codeField"), QStringLiteral("m9"));
    EXPECT_EQ(screen->codeText(), "K7X2M9");
}

TEST_F(ViewRelease, TheConsoleKeepsItsLogTheDockAnswerAndAnOpenQuitQuestion)
{
    daemon.hostDockIconVisible = false;
    start(true);
    for (int i = 1; i <= 3; ++i)
        BridgeRuntimeTestAccess::addLog(*runtime, QStringLiteral("line %1").arg(i));
    runtime->notifyListeners();
    settleUi();
    ASSERT_TRUE(shown("dockRow"));
    ASSERT_EQ(items(QStringLiteral("logLine")).size(), 3);
    click(QStringLiteral("quitRow"));
    ASSERT_TRUE(quitQuestionOpen());
    const int queries = daemon.visibilityQueries;

    release();
    auto *console = qobject_cast<ConsoleHost *>(app->top());
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(console->screen()->quitQuestionOpen()) << "releasing the view is no answer";
    build();

    EXPECT_EQ(topPage()->objectName(), "consolePage");
    const QList<QQuickItem *> lines = items(QStringLiteral("logLine"));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.first()->property("text").toString().endsWith("  line 3"));
    ASSERT_TRUE(shown("dockRow"));
    EXPECT_FALSE(item("dockSwitch")->property("checked").toBool());
    EXPECT_EQ(daemon.visibilityQueries, queries) << "the host's answer is kept, not asked again";
    ASSERT_TRUE(waitFor([&] { return quitQuestionOpen(); }));

    // The question asked before the release is answered in the new view.
    click(QStringLiteral("quitConfirm"));
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(console->screen()->quitQuestionOpen());
}

TEST_F(ViewRelease, AQuitQuestionDismissedIsNotAskedAgainByTheNextView)
{
    start(true);
    click(QStringLiteral("quitRow"));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !quitQuestionOpen(); }));
    release();
    build();
    settleUi();
    EXPECT_FALSE(quitQuestionOpen());
    EXPECT_EQ(quits, 0);
}

} // namespace
