#pragma once

#include <QList>
#include <QSslError>
#include <QString>

#include <optional>

// What the user reads when the connection to the server failed for a reason worth naming: a certificate
// this computer does not trust, or a redirect the bridge refuses. Anything else reads "Could not reach the
// server." at the caller.

// The certificate errors of a refused TLS handshake with `host`, as one sentence; none when there were
// no certificate errors (the handshake failed otherwise).
std::optional<QString> describeCertificateFailure(const QList<QSslError> &errors, const QString &host);

// A TLS handshake that failed without a certificate error (no common protocol or cipher, say).
QString describeHandshakeFailure(const QString &detail);

// The server answered with a redirect to another origin, which would carry the device credential away.
QString redirectRefusedMessage();
