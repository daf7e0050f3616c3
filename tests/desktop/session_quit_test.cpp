#include "session_quit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

TEST(SessionQuit, TheSessionsQuitGoesThroughTheHandshake)
{
    int handshakes = 0;
    {
        SessionQuit sessionQuit([&handshakes] { ++handshakes; });
        // What the session manager's "die" (and the platform's own quit) delivers.
        QEvent quit(QEvent::Quit);
        EXPECT_TRUE(QCoreApplication::sendEvent(qApp, &quit));
        EXPECT_EQ(handshakes, 1);
        // Other events to the application are left alone.
        QEvent other(QEvent::LanguageChange);
        QCoreApplication::sendEvent(qApp, &other);
        EXPECT_EQ(handshakes, 1);
    }
    QEvent after(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &after);
    EXPECT_EQ(handshakes, 1) << "gone with the application delegate";
}

} // namespace
