#include "platform/wake_monitor.h"
#include "stand_in_logind_test.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_32");

// Just enough of logind for the wake monitor: GetSession and the two signals it listens to.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    int sessionQueries = 0;

public Q_SLOTS:
    QDBusObjectPath GetSession(const QString &)
    {
        ++sessionQueries;
        return QDBusObjectPath(sessionPath);
    }
};

class WakeMonitorTest : public StandInLogindTest<FakeLogind> {
protected:
    static void prepareForSleep(bool starting)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << starting;
        QDBusConnection::sessionBus().send(signal);
    }
    static void sessionChanged(const QString &interface, const QVariantMap &changed)
    {
        QDBusMessage signal = QDBusMessage::createSignal(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << interface << changed << QStringList();
        QDBusConnection::sessionBus().send(signal);
    }
};

TEST_F(WakeMonitorTest, WakingFromSleepAndReturningToTheSessionEachCountOnce)
{
    // The monitor has a connection of its own, as the application's system bus connection would be.
    QDBusConnection monitorBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("wake-monitor"));
    {
        WakeMonitor monitor(monitorBus);
        QSignalSpy woke(&monitor, &WakeMonitor::woke);
        ASSERT_TRUE(QTest::qWaitFor([&] { return logind.sessionQueries == 1; }, 5000));
        QTest::qWait(50); // the session's signal match is added once GetSession has answered

        const QString session = QStringLiteral("org.freedesktop.login1.Session");
        prepareForSleep(true);                                         // going to sleep: nothing
        sessionChanged(session, {{QStringLiteral("Active"), false}});  // switched away: nothing
        sessionChanged(session, {{QStringLiteral("IdleHint"), true}}); // other property: nothing
        sessionChanged(QStringLiteral("org.freedesktop.login1.User"), {{QStringLiteral("Active"), true}});
        prepareForSleep(false);                                      // woke: one
        sessionChanged(session, {{QStringLiteral("Active"), true}}); // back in the session: one more

        ASSERT_TRUE(QTest::qWaitFor([&] { return woke.count() >= 2; }, 5000));
        QTest::qWait(50);
        EXPECT_EQ(woke.count(), 2);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("wake-monitor"));
}

} // namespace

#include "wake_monitor_test.moc"
