#pragma once

#include <QByteArray>

// Tells systemd about the service ("READY=1", "STATUS=Idle") when it started us with NOTIFY_SOCKET set;
// does nothing otherwise. The protocol is one datagram to a Unix socket, so no library is needed.
void systemdNotify(const QByteArray &state);
