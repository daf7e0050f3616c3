#pragma once

#include <QtGlobal>

#include <functional>

class QLocalServer;
class QLocalSocket;
class QObject;

// Whether the process at the other end of a connected local socket runs as this user (the kernel's
// word for it, not the peer's).
bool peerIsThisUser(const QLocalSocket &socket);

// Takes every waiting connection on `server`: one from another user is dropped at once; each other is read
// by `onReadable` now and whenever more arrives. Sockets are children of `owner` and go when they close.
void acceptSameUserConnections(QLocalServer &server, QObject *owner,
                               const std::function<void(QLocalSocket *)> &onReadable);
