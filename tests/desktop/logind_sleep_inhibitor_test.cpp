// The logind sleep inhibitor against a stand-in logind on a private session bus.
#include "plugins/sleep_inhibitor/logind/logind_sleep_inhibitor.h"
#include "stand_in_logind_test.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QTest>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace {

// Just enough of logind: Inhibit records its arguments and hands out the write end of a pipe; the read end
// stays here, and it reads the end of the stream once every copy of the write end is closed.
class FakeLogindManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogindManager() override
    {
        for (const int fd : readEnds)
            ::close(fd);
    }

    QStringList calls;
    std::vector<int> readEnds;

    // True once the holder has closed its end of the inhibitor at `index`.
    bool released(size_t index) const
    {
        pollfd check{readEnds.at(index), POLLIN, 0};
        return ::poll(&check, 1, 0) == 1 && (check.revents & (POLLHUP | POLLIN));
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        calls << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        int ends[2];
        if (::pipe(ends) != 0)
            return {};
        readEnds.push_back(ends[0]);
        // The descriptor handed back is a copy; this one closes at once.
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        return handed;
    }
};

class LogindSleepInhibitorTest : public StandInLogindTest<FakeLogindManager> {
protected:
    // The inhibitor's own connection, as the application's system bus connection would be.
    static QDBusConnection inhibitorBus()
    {
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("sleep-inhibitor"));
    }

    QStringList debugLines;
};

TEST_F(LogindSleepInhibitorTest, HoldsABlockingSleepInhibitorUntilReleased)
{
    {
        LogindSleepInhibitor inhibitor(inhibitorBus, [this](const QString &line) { debugLines << line; });
        inhibitor.acquire(QStringLiteral("Printing tickets"));
        inhibitor.acquire(QStringLiteral("Printing tickets")); // asked once while held or asking
        ASSERT_TRUE(QTest::qWaitFor([&] { return inhibitor.isHeld(); }, 5000));
        EXPECT_EQ(logind.calls, QStringList{"sleep|QuillBeam Bridge|Printing tickets|block"});
        EXPECT_FALSE(logind.released(0));

        inhibitor.release();
        EXPECT_FALSE(inhibitor.isHeld());
        EXPECT_TRUE(QTest::qWaitFor([&] { return logind.released(0); }, 5000)) << "closing the descriptor releases it";

        // Released while logind was still answering: the late descriptor is closed at once.
        inhibitor.acquire(QStringLiteral("Printing tickets"));
        inhibitor.release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return logind.readEnds.size() == 2; }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return logind.released(1); }, 5000));
        EXPECT_FALSE(inhibitor.isHeld());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("sleep-inhibitor"));
    EXPECT_TRUE(debugLines.isEmpty());
}

TEST_F(LogindSleepInhibitorTest, WithoutLogindItCarriesOnAndSaysSoOnce)
{
    TearDown(); // nobody answers for logind
    {
        LogindSleepInhibitor inhibitor(inhibitorBus, [this](const QString &line) { debugLines << line; });
        for (int i = 0; i < 3; ++i) {
            inhibitor.acquire(QStringLiteral("Printing tickets"));
            QTest::qWait(100);
            inhibitor.release();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !debugLines.isEmpty(); }, 5000));
        QTest::qWait(100);
        EXPECT_FALSE(inhibitor.isHeld());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("sleep-inhibitor"));
    ASSERT_EQ(debugLines.size(), 1);
    EXPECT_TRUE(debugLines[0].startsWith("[bridge] no sleep inhibitor, printing without one: "));
}

} // namespace

#include "logind_sleep_inhibitor_test.moc"
