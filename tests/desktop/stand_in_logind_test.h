#pragma once

#include <QDBusConnection>
#include <QString>

#include <gtest/gtest.h>

// A test whose `logind` object stands in for logind's manager on the session bus for the length of each
// test. Such tests run under dbus-run-session, whose private bus is the session bus here.
template<typename Logind>
class StandInLogindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (its ctest test runs it under dbus-run-session)";
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(
            bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void TearDown() override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    }

    Logind logind;
};
