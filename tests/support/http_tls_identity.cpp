#include "http_tls_identity.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>

namespace {

// Made once with: openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 36500
//   -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1
const char certificatePem[] = R"(
-----BEGIN CERTIFICATE-----
MIIBkTCCATagAwIBAgIUagC/0BIRpOKxexGjBTUmB6dP+DQwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNjA2MTMxM1oYDzIxMjYxMTIy
MDYxMzEzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAShocrsoQabokp41jUitNFWV58VoB1ellBoy3/mIjQ7K0HOVmK7NzPT
R1vaXvmHj6cUOthSYLffkr+5QiQ+GW0+o2QwYjAdBgNVHQ4EFgQUsVMSAQwVgCY5
nyuAW3E8EX9SzWQwHwYDVR0jBBgwFoAUsVMSAQwVgCY5nyuAW3E8EX9SzWQwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0kAMEYC
IQDQiHfXov6F1aVfX4D7h3sJ6bkflOBqeMb/LU4AnTlcoQIhAO0hQywenAw5EXu0
lodqutfJ6ZHK/k+Gb6toIYnfn1En
-----END CERTIFICATE-----
)";

const char keyPem[] = R"(
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgChaAytByHYtjpN3t
pASEIA2MZ/UOgXgKKYhg9kBgyRqhRANCAAShocrsoQabokp41jUitNFWV58VoB1e
llBoy3/mIjQ7K0HOVmK7NzPTR1vaXvmHj6cUOthSYLffkr+5QiQ+GW0+
-----END PRIVATE KEY-----
)";

} // namespace

QSslCertificate httpTlsTestCertificate()
{
    return QSslCertificate(QByteArray(certificatePem).trimmed(), QSsl::Pem);
}

QSslServer *makeHttpTlsTestServer()
{
    auto *server = new QSslServer;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(httpTlsTestCertificate());
    configuration.setPrivateKey(QSslKey(QByteArray(keyPem).trimmed(), QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(configuration);
    return server;
}
