#include "platform/unix_signals.h"

#include <QDir>
#include <QSet>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QSet<int> openSockets()
{
    QSet<int> sockets;
    for (const QString &name :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat info {};
        if (::fstat(name.toInt(), &info) == 0 && S_ISSOCK(info.st_mode))
            sockets.insert(name.toInt());
    }
    return sockets;
}

bool hasBytesWaiting(int descriptor)
{
    char byte = 0;
    return ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

} // namespace

// The signal handler's socket pair and the handler itself, as the process sees them.
TEST(UnixSignals, TheSocketPairNeitherBlocksNorReachesChildrenAndTheHandlerKeepsErrno)
{
    const QSet<int> before = openSockets();
    UnixSignals handler;
    const QList<int> sockets = (openSockets() - before).values();
    ASSERT_EQ(sockets.size(), 2);

    for (int descriptor : sockets) {
        SCOPED_TRACE(descriptor);
        EXPECT_TRUE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) << "a child process would inherit it";
        ASSERT_TRUE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK) << "a full socket would stall the signal handler";
    }

    // The end the handler writes to is the one whose partner then has a byte to read.
    ASSERT_EQ(::raise(SIGHUP), 0);
    const int readEnd = hasBytesWaiting(sockets[0]) ? sockets[0] : sockets[1];
    const int writeEnd = readEnd == sockets[0] ? sockets[1] : sockets[0];
    ASSERT_TRUE(hasBytesWaiting(readEnd));

    // With the socket full, the handler's write fails: the interrupted code must still see its own errno.
    const QByteArray filler(4096, 'x');
    while (::write(writeEnd, filler.constData(), size_t(filler.size())) > 0) {
    }
    errno = ENOTTY;
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(errno, ENOTTY);
}
