/*
 * Reads a PEM certificate and private key from two files and turns the pair into a TLS server
 * configuration. A failing step writes its reason to `error` and ends the load with nullopt.
 */
#include "tls_identity.h"

#include <QFile>

namespace {

std::optional<QByteArray> readAll(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace

std::optional<TlsIdentity> TlsIdentity::load(const QString &certificatePath, const QString &keyPath, QString *error)
{
    const std::optional<QByteArray> certificateText = readAll(certificatePath, error);
    // Skipped when the certificate was unreadable, so `error` keeps that first reason and the
    // single check below covers both files.
    const std::optional<QByteArray> keyText = certificateText ? readAll(keyPath, error) : std::nullopt;
    if (!keyText)
        return std::nullopt;
    TlsIdentity identity;
    identity.certificate = QSslCertificate(*certificateText, QSsl::Pem);
    if (identity.certificate.isNull()) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(certificatePath);
        return std::nullopt;
    }
    // QSslKey must be told the algorithm and is null on a mismatch: an EC key fails the RSA pass
    // and loads in the second.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
        identity.key = QSslKey(*keyText, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!identity.key.isNull())
            return identity;
    }
    *error = QStringLiteral("%1 holds no unencrypted PEM private key").arg(keyPath);
    return std::nullopt;
}

QSslConfiguration TlsIdentity::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}
