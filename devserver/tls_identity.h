#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <optional>

// The certificate and private key the reference server serves https and wss with.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;

    // Reads a PEM certificate and an unencrypted PEM key (RSA or EC); nullopt with `error` set when either
    // cannot be read.
    static std::optional<TlsIdentity> load(const QString &certificatePath, const QString &keyPath, QString *error);
    QSslConfiguration serverConfiguration() const;
};
