// The two ends that answer `quillbeam_bridge status`: the desktop copy's single-instance socket and the
// headless bridge's own, over real local sockets within one process.
#include "platform/single_instance.h"
#include "platform/status_channel.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Sends `request` to the socket at `path` and gives the first line of the answer, served by this
// process's own event loop; empty when none came.
QByteArray askOnce(const QString &path, const QByteArray &request)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    socket.write(request);
    const QDeadlineTimer deadline(2s);
    while (!socket.canReadLine() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return socket.canReadLine() ? socket.readLine().trimmed() : QByteArray();
}

// A socket file as a bridge that was killed leaves it: bound, never listening, never removed.
void leaveSocketFile(const QString &path)
{
    const int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(leftover);
}

class StatusChannelTest : public ::testing::Test {
protected:
    StatusChannelTest() { ::chmod(QFile::encodeName(folder.path()).constData(), 0700); }

    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    QTemporaryDir folder;
    SystemLogCapture log;
};

TEST_F(StatusChannelTest, BothEndsAnswerAStatusRequestWithTheReportAndEveryOtherLineWithAPlainOk)
{
    const QByteArray report = R"({"version":1,"status":"idle"})";
    SingleInstance desktop(folder.path());
    ASSERT_FALSE(desktop.resolveDuplicateInstance(false, {}));
    desktop.setStatusReport([&] { return report; });
    StatusListener headless(headlessStatusSocket(folder.path()), [&] { return report; });
    ASSERT_TRUE(headless.listen()) << headless.problem().toStdString();

    struct Exchange {
        const char *name;
        QString socket;
        QByteArray request;
        QByteArray answer;
    };
    const Exchange exchanges[] = {
        {"desktop, status", desktop.socketPath(), statusRequest, "ok " + pid + ' ' + report},
        {"desktop, another version", desktop.socketPath(), "2 status\n", "ok " + pid},
        {"headless, status", headless.socketPath(), statusRequest, "ok " + pid + ' ' + report},
        {"headless, anything else", headless.socketPath(), "1 activate\n", "ok " + pid},
    };
    for (const Exchange &e : exchanges) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(askOnce(e.socket, e.request), e.answer);
    }

    // A desktop copy without a report (an older one) answers as it always did.
    desktop.setStatusReport({});
    EXPECT_EQ(askOnce(desktop.socketPath(), statusRequest), "ok " + pid);
}

TEST_F(StatusChannelTest, AHeadlessBridgeTakesOverALeftoverSocketButLeavesALiveOneAlone)
{
    const QString path = headlessStatusSocket(folder.path());
    leaveSocketFile(path);
    auto first = std::make_unique<StatusListener>(path, [] { return QByteArray("{}"); });
    ASSERT_TRUE(first->listen()) << first->problem().toStdString();

    StatusListener second(path, [] { return QByteArray("{\"second\":true}"); });
    EXPECT_FALSE(second.listen());
    EXPECT_EQ(second.problem(), QStringLiteral("another bridge of this user answers on %1").arg(path));
    EXPECT_EQ(askOnce(path, statusRequest), "ok " + pid + " {}");

    // Gone in good order: the socket goes with it, so `status` finds nobody.
    first.reset();
    EXPECT_FALSE(QFile::exists(path));
}

} // namespace
