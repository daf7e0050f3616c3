/*
 * Turns a descriptor into a phrase by testing from the most specific kind to the most general. A
 * closed descriptor ends the search first, since nothing else can be asked of it. The journal test
 * must precede the socket test, because systemd's journal stream is itself a socket and would get
 * the vaguer answer.
 */
#include "log_destination.h"

#include "bridge/core/log_sink.h"

#include <QCoreApplication>
#include <QFile>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path of the file open at `fd`, or empty.
QString openFilePath(int fd)
{
#if defined(F_GETPATH)
    char path[PATH_MAX] = {};
    if (::fcntl(fd, F_GETPATH, path) == 0)
        return QFile::decodeName(path);
    return {};
#else
    // The kernel shows each open descriptor as a link here, so descriptor 2 is resolved through
    // /proc/self/fd/2.
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
#endif
}

} // namespace

QString describeLogDestination(int fd, const QByteArray &journalStream)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return QStringLiteral("nowhere (standard error is closed)");
    const QString process = QStringLiteral(" (lines of process %1)").arg(QCoreApplication::applicationPid());
    if (isJournalStream(fd, journalStream))
        return QStringLiteral("the system journal, journalctl --user") + process;
    if (::isatty(fd))
        return QStringLiteral("the terminal QuillBeam Bridge was started from");
    // A file whose path cannot be found falls through to the last answer.
    if (S_ISREG(info.st_mode)) {
        const QString path = openFilePath(fd);
        if (!path.isEmpty())
            return path + process;
    }
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("the system log (on most desktops: journalctl --user)") + process;
    return QStringLiteral("the standard error of process %1").arg(QCoreApplication::applicationPid());
}

QString standardErrorDestination()
{
    return describeLogDestination(STDERR_FILENO, qgetenv("JOURNAL_STREAM"));
}
