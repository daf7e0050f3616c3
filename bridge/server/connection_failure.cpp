/*
 * Turns the reasons a connection failed into single sentences for the user. Certificate errors are
 * sorted into a few kinds, the most serious kind present decides the wording, and the host is
 * named at the end. Handshake failures without certificate errors and refused redirects have their
 * own sentences.
 */
#include "connection_failure.h"

#include <QSslCertificate>
#include <QStringList>

#include <algorithm>
#include <array>

namespace {

// The order of the enumerators is the ranking: describeCertificateFailure reports the error with
// the lowest value. Moving one changes which problem the user reads, and other must stay last so
// that an unclassified error never hides a named one.
enum class Kind { selfSigned, unknownIssuer, expired, notYetValid, revoked, otherName, other };

Kind kindOf(QSslError::SslError error)
{
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
        return Kind::selfSigned;
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::InvalidCaCertificate:
        return Kind::unknownIssuer;
    case QSslError::CertificateExpired:
        return Kind::expired;
    case QSslError::CertificateNotYetValid:
        return Kind::notYetValid;
    case QSslError::CertificateRevoked:
        return Kind::revoked;
    case QSslError::HostNameMismatch:
        return Kind::otherName;
    default:
        return Kind::other;
    }
}

// The names a certificate is for: its DNS and IP alternative names, else its common name.
QString namesOf(const QSslCertificate &certificate)
{
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it) {
        // Alternative names of other types, such as e-mail addresses, are skipped, and a name
        // listed twice is shown once.
        if ((it.key() == QSsl::DnsEntry || it.key() == QSsl::IpAddressEntry) && !names.contains(it.value()))
            names.append(it.value());
    }
    // The common name counts only when no DNS or IP name was found, so the two sources are never
    // mixed.
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? QStringLiteral("no name") : names.join(QStringLiteral(", "));
}

} // namespace

std::optional<QString> describeCertificateFailure(const QList<QSslError> &errors, const QString &host)
{
    // The list must have an element from here on, because the result of min_element is
    // dereferenced below.
    if (errors.isEmpty())
        return std::nullopt;
    // The most fundamental problem first: a certificate nobody vouches for says more than its dates or names.
    const auto first = std::min_element(errors.cbegin(), errors.cend(), [](const QSslError &a, const QSslError &b) {
        // With a host name mismatch listed before an expired certificate, expired (2) ranks below
        // otherName (5), so the sentence speaks of the expiry. Among errors of equal rank the
        // earliest in the list wins.
        return kindOf(a.error()) < kindOf(b.error());
    });
    const QString prefix = QStringLiteral("The server's certificate ");
    const QString suffix = QStringLiteral(": ") + host + QLatin1Char('.');
    switch (kindOf(first->error())) {
    case Kind::selfSigned:
        return prefix + QStringLiteral("is not trusted (self-signed)") + suffix;
    case Kind::unknownIssuer:
        return prefix + QStringLiteral("is not trusted (unknown issuer)") + suffix;
    case Kind::expired:
        return prefix + QStringLiteral("has expired") + suffix;
    case Kind::notYetValid:
        return prefix + QStringLiteral("is not valid yet") + suffix;
    case Kind::revoked:
        return prefix + QStringLiteral("has been revoked") + suffix;
    case Kind::otherName:
        return prefix + QStringLiteral("is for another name (") + namesOf(first->certificate()) + QLatin1Char(')') +
               suffix;
    case Kind::other:
        break;
    }
    // Reached only for Kind::other, where Qt's own description of the error stands in for a fixed
    // wording.
    return prefix + QStringLiteral("was refused (") + first->errorString() + QLatin1Char(')') + suffix;
}

QString describeHandshakeFailure(const QString &detail)
{
    return QStringLiteral("The secure connection to the server could not be set up (") + detail + QStringLiteral(").");
}

QString redirectRefusedMessage()
{
    return QStringLiteral("The server redirected to another address; the bridge does not follow it.");
}
