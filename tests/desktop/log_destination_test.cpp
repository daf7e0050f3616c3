// Where the failure page tells the user to look for the log: the place standard error really goes.
#include "platform/log_destination.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Joins the decimal device and inode numbers of the descriptor with a colon, the form systemd
// gives JOURNAL_STREAM: device 9 and inode 4711 become "9:4711".
QByteArray journalStreamOf(int fd)
{
    struct stat info {};
    ::fstat(fd, &info);
    return QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
           QByteArray::number(static_cast<qulonglong>(info.st_ino));
}

TEST(LogDestination, NamesTheFileTheJournalOrTheProcess)
{
    QTemporaryDir folder;
    const QString logPath = folder.filePath(QStringLiteral("session-errors"));
    const int file = ::open(logPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    int sockets[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The process id ends every expected text except the one for the closed descriptor, where no
    // line can be found by process.
    const QString pid = QString::number(QCoreApplication::applicationPid());

    struct Case {
        const char *name;
        int fd;
        QByteArray journalStream;
        QString expected;
    };
    // The second and third cases pass the same socket and differ only in the announced stream. Its
    // own device and inode name the journal; "1:2" does not match them, so the wording falls back
    // to the system log. Descriptor 1000 is a number this test never opens.
    const Case cases[] = {
        {"a file", file, {}, logPath + QStringLiteral(" (lines of process ") + pid + QStringLiteral(")")},
        {"the journal's stream", sockets[0], journalStreamOf(sockets[0]),
         QStringLiteral("the system journal, journalctl --user (lines of process ") + pid + QStringLiteral(")")},
        {"a socket the journal did not announce", sockets[0], "1:2",
         QStringLiteral("the system log (on most desktops: journalctl --user) (lines of process ") + pid +
             QStringLiteral(")")},
        {"a pipe", pipeEnds[1], {}, QStringLiteral("the standard error of process ") + pid},
        {"a closed descriptor", 1000, {}, QStringLiteral("nowhere (standard error is closed)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describeLogDestination(c.fd, c.journalStream), c.expected);
    }
    // Closed only after the loop, because each case inspects its descriptor while it is open.
    for (int fd : {file, sockets[0], sockets[1], pipeEnds[0], pipeEnds[1]})
        ::close(fd);
}

} // namespace
