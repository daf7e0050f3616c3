/*
 * Checks how method calls arriving from the logic side turn into replies and into changes in the
 * host. A call travels from the logic channel through a messenger pair to the handler, which acts
 * on a fake Keep Running service, a quit handshake and callbacks that write to the fixture's
 * fields. The tests then compare the reply and those fields. State carries over between the calls
 * of one test, so their order matters.
 */
#include "desktop/bridge_call_handler.h"
#include "platform/keep_running.h"

#include "support/virtual_time.h"

#include "embedding/messenger_pair.h"
#include "support/virtual_scheduler.h"

#include <gtest/gtest.h>

namespace {

// Counts installs and removals instead of touching the system. The overridden hooks are protected,
// so the tests reach them through channel calls and choose the outcome with installSucceeds.
class FakeKeepRunning final : public KeepRunning {
public:
    bool enabled = false;
    bool installSucceeds = true;
    int installs = 0;
    int removals = 0;

    bool isKeepRunningEnabled() const override { return enabled; }

protected:
    QCoro::Task<bool> _installAgent() override
    {
        ++installs;
        // A failed install leaves the state off, so daemon.status reads false after it.
        enabled = installSucceeds;
        co_return installSucceeds;
    }
    QCoro::Task<> _removeAgent() override
    {
        ++removals;
        enabled = false;
        co_return;
    }
    QCoro::Task<> _refreshAgentIfStale() override { co_return; }
};

// The logic library's side of the channel calling the host's handler, as the daemon client does.
class BridgeCallHandlerTest : public ::testing::Test {
protected:
    MessengerPair messengers;
    MethodChannel host{messengers.hostEnd(), QStringLiteral("quillbeam.bridge")};
    MethodChannel logic{messengers.logicEnd(), QStringLiteral("quillbeam.bridge")};
    VirtualScheduler scheduler;
    FakeKeepRunning keepRunning;
    QStringList sentToLogic;
    int terminations = 0;
    QuitHandshake quit{
        scheduler,
        {[] { return true; }, [this] { sentToLogic << QStringLiteral("menu.quit"); }, [this] { ++terminations; }}};
    QStringList statusTexts;
    // Empty until the callback runs, which keeps a check mark that was never updated apart from
    // one set to false.
    std::optional<bool> keepRunningChecked;
    bool dockVisible = true;
    // Declared last because it is built from keepRunning and quit, and its callbacks write to the
    // fields above.
    BridgeCallHandler handler{keepRunning,
                              quit,
                              {[this](const QString &text) { statusTexts << text; },
                               [this](bool checked) { keepRunningChecked = checked; }, [this] { return dockVisible; },
                               [this](bool visible) {
                                   dockVisible = visible;
                                   return dockVisible;
                               }}};

    void SetUp() override
    {
        host.setMethodCallHandler(
            [this](const MethodCall &call, MethodResult result) { handler.handleBridgeCall(call, std::move(result)); });
    }

    // Runs the event loop until the reply arrives. A call the host does not implement comes out as
    // a MethodChannelError exception.
    EncodableValue call(const QString &method, EncodableValue argument = {})
    {
        return finishOnEventLoop(logic.invokeMethod(method, std::move(argument)));
    }
};

TEST_F(BridgeCallHandlerTest, StatusTextsBecomeTheTraysAndOtherArgumentsChangeNothing)
{
    EXPECT_TRUE(call(QStringLiteral("setStatus"), QStringLiteral("🖨 Bridge: Offline")).isNull());
    EXPECT_TRUE(call(QStringLiteral("setStatus"), int64_t(3)).isNull());
    EXPECT_TRUE(call(QStringLiteral("setStatus")).isNull());
    EXPECT_EQ(statusTexts, QStringList{QStringLiteral("🖨 Bridge: Offline")});
}

TEST_F(BridgeCallHandlerTest, KeepRunningAnswersAndUpdatesTheCheckMark)
{
    struct Case {
        const char *name;
        bool installSucceeds;
    };
    for (const Case &c : {Case{"installed", true}, Case{"could not be installed", false}}) {
        SCOPED_TRACE(c.name);
        keepRunning.installSucceeds = c.installSucceeds;
        EXPECT_EQ(call(QStringLiteral("daemon.enable")), EncodableValue(c.installSucceeds));
        EXPECT_EQ(keepRunningChecked, c.installSucceeds);
        EXPECT_EQ(call(QStringLiteral("daemon.status")), EncodableValue(c.installSucceeds));
        EXPECT_EQ(call(QStringLiteral("daemon.disable")), EncodableValue(true));
        EXPECT_EQ(keepRunningChecked, false);
        EXPECT_EQ(call(QStringLiteral("daemon.status")), EncodableValue(false));
    }
    // One install and one removal for each of the two cases; the failed install counts as an
    // attempt too.
    EXPECT_EQ(keepRunning.installs, 2);
    EXPECT_EQ(keepRunning.removals, 2);
}

TEST_F(BridgeCallHandlerTest, DockVisibilityWithoutABooleanMeansShown)
{
    EXPECT_EQ(call(QStringLiteral("dock.setVisible"), false), EncodableValue(false));
    EXPECT_EQ(call(QStringLiteral("dock.visible")), EncodableValue(false));
    EXPECT_EQ(call(QStringLiteral("dock.setVisible")), EncodableValue(true));
    // Hidden again first, so that the reply of true to the text argument shows a real change.
    EXPECT_EQ(call(QStringLiteral("dock.setVisible"), false), EncodableValue(false));
    EXPECT_EQ(call(QStringLiteral("dock.setVisible"), QStringLiteral("no")), EncodableValue(true));
    EXPECT_EQ(call(QStringLiteral("dock.visible")), EncodableValue(true));
}

TEST_F(BridgeCallHandlerTest, AppQuitRepliesAndGoesRoundTheHandshake)
{
    EXPECT_TRUE(call(QStringLiteral("app.quit")).isNull());
    EXPECT_EQ(sentToLogic, QStringList{QStringLiteral("menu.quit")});
    EXPECT_EQ(terminations, 0);
    // The second request terminates without sending menu.quit again, so quitting does not depend
    // on the logic side having reacted to the first.
    EXPECT_TRUE(call(QStringLiteral("app.quit")).isNull());
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(sentToLogic.size(), 1);
}

TEST_F(BridgeCallHandlerTest, UnknownMethodsAreNotImplemented)
{
    bool notImplemented = false;
    try {
        call(QStringLiteral("menu.start"));
    } catch (const MethodChannelError &error) {
        notImplemented = error.isNotImplemented();
    }
    EXPECT_TRUE(notImplemented);
}

} // namespace
