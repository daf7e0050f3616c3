#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class QLocalServer;
class QLocalSocket;
class QObject;

// Whether the process at the other end of a connected local socket runs as this user (the kernel's
// word for it, not the peer's).
bool peerIsThisUser(const QLocalSocket &socket);

// Whether the bridge that answers at `socketPath` may be asked: one of this user, or, for root, the one
// whose user owns the socket file (a system service's bridge runs as a user of its own).
bool peerMayAnswer(const QLocalSocket &socket, const QString &socketPath);

// Who may connect besides this user's own processes.
enum class AlsoAccept { nobody, root };

// Takes every waiting connection on `server`: one from another user (other than root, where `alsoAccept`
// says so) is dropped at once; each other is read by `onReadable` now and whenever more arrives. Sockets are
// children of `owner` and go when they close.
void acceptSameUserConnections(QLocalServer &server, QObject *owner,
                               const std::function<void(QLocalSocket *)> &onReadable,
                               AlsoAccept alsoAccept = AlsoAccept::nobody);
