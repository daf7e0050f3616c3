/*
 * Runs the quit handshake on a virtual clock, so a fifteen-second wait passes at once. The fixture
 * replaces the channel check, the quit request to the logic library and the end of the process
 * with a flag and two counters. Tests call requestTerminate() or onAppQuit(), advance the clock
 * and compare the counters.
 */
#include "desktop/quit_handshake.h"
#include "platform/system_log.h"

#include "support/virtual_scheduler.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class QuitHandshakeTest : public ::testing::Test {
protected:
    VirtualScheduler scheduler;
    SystemLogCapture log;
    bool channel = true;
    int menuQuits = 0;
    int terminations = 0;
    // Declared last: it takes the scheduler, and its callbacks read and count in the members
    // above, so those must be built first and destroyed later.
    QuitHandshake handshake{scheduler,
                            {[this] { return channel; }, [this] { ++menuQuits; }, [this] { ++terminations; }}};
};

TEST_F(QuitHandshakeTest, QuitWithAResponsiveLogicLibraryEndsOnAppQuit)
{
    handshake.requestTerminate();
    EXPECT_TRUE(handshake.isTerminating());
    EXPECT_EQ(menuQuits, 1);
    scheduler.advance(3s); // the bridge finishes its print queue
    EXPECT_EQ(terminations, 0);

    handshake.onAppQuit();
    EXPECT_EQ(terminations, 1);
    // 3 s and 20 s make 23 s, past the fifteen-second limit, so a second termination would show
    // here.
    scheduler.advance(20s); // the fall-back timer finds the process already ending
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(menuQuits, 1);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(QuitHandshakeTest, ALogicLibraryThatNeverAnswersIsLeftAfterFifteenSeconds)
{
    handshake.requestTerminate();
    scheduler.advance(14999ms);
    EXPECT_EQ(terminations, 0);
    scheduler.advance(1ms);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Quit: logic did not finish in 15.0s — terminating anyway.")});
}

TEST_F(QuitHandshakeTest, ASecondRequestDuringTheHandshakeEndsAtOnce)
{
    handshake.requestTerminate();
    handshake.requestTerminate();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(menuQuits, 1);
}

TEST_F(QuitHandshakeTest, TheConsolesQuitGoesRoundOnceMore)
{
    // With no handshake under way, this starts one instead of ending the process.
    handshake.onAppQuit(); // the logic library quits on its own
    EXPECT_EQ(menuQuits, 1);
    EXPECT_EQ(terminations, 0);
    handshake.onAppQuit(); // its quit path ran again after "menu.quit"
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(menuQuits, 1);
}

TEST_F(QuitHandshakeTest, WithoutAChannelTheRequestIsGrantedAtOnce)
{
    channel = false;
    handshake.requestTerminate();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(menuQuits, 0);
    EXPECT_FALSE(handshake.isTerminating());
    // A timer left behind would fire after the request was already granted.
    EXPECT_EQ(scheduler.activeTimerCount(), 0);
}

} // namespace
