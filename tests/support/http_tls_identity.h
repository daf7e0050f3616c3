#pragma once

#include <QSslCertificate>

class QSslServer;

// A self-signed certificate for 127.0.0.1 and its key, for tests of certificate checking.
QSslCertificate httpTlsTestCertificate();
// A TLS server presenting that certificate; not listening yet.
QSslServer *makeHttpTlsTestServer();
