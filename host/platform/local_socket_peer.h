#pragma once

class QLocalSocket;

// Whether the process at the other end of a connected local socket runs as this user (the kernel's
// word for it, not the peer's).
bool peerIsThisUser(const QLocalSocket &socket);
