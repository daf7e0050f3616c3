/*
 * Decides by user id which local socket connections to deal with, on both the connecting and the
 * listening side. The ids come from the kernel through peerUserId, and every check here compares
 * its result with this process's user, with root or with the socket file's owner.
 */
#include "local_socket_peer.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The user id of the process at the other end of a connected local socket, or -1.
qint64 peerUserId(qintptr descriptor)
{
#if defined(SO_PEERCRED)
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
        return credentials.uid;
#else
    uid_t user = 0;
    gid_t group = 0;
    if (::getpeereid(static_cast<int>(descriptor), &user, &group) == 0)
        return user;
#endif
    // The wide signed type keeps -1 apart from every real user id, so a failed lookup matches
    // nobody.
    return -1;
}

} // namespace

bool peerIsThisUser(const QLocalSocket &socket)
{
    return peerUserId(socket.socketDescriptor()) == static_cast<qint64>(::getuid());
}

bool peerMayAnswer(const QLocalSocket &socket, const QString &socketPath)
{
    if (peerIsThisUser(socket))
        return true;
    if (::getuid() != 0)
        return false;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path fails the socket test.
    if (::lstat(QFile::encodeName(socketPath).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    return peerUserId(socket.socketDescriptor()) == static_cast<qint64>(info.st_uid);
}

void acceptSameUserConnections(QLocalServer &server, QObject *owner,
                               const std::function<void(QLocalSocket *)> &onReadable, AlsoAccept alsoAccept)
{
    while (server.hasPendingConnections()) {
        QLocalSocket *socket = server.nextPendingConnection();
        socket->setParent(owner); // outlives the server when the owner stops listening
        // Connected before the check below, so that an aborted socket is deleted as well.
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const bool rootAsks = alsoAccept == AlsoAccept::root && peerUserId(socket->socketDescriptor()) == 0;
        if (!peerIsThisUser(*socket) && !rootAsks) {
            socket->abort();
            continue;
        }
        QObject::connect(socket, &QLocalSocket::readyRead, owner, [onReadable, socket] { onReadable(socket); });
        // Data may have arrived before readyRead was connected, so onReadable is called once
        // regardless and must cope with finding nothing to read.
        onReadable(socket);
    }
}
