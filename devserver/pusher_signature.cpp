/*
 * Signs and checks channel subscriptions. sign() makes the digest, auth() puts the key in front of
 * it, and verify() builds that same string again to compare it with the one presented.
 */
#include "pusher_signature.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace pusher_signature {

QByteArray sign(const QByteArray &secret, const QString &socketId, const QString &channelName)
{
    // Socket "1.2" and channel "private-bridge.7" give the message "1.2:private-bridge.7".
    const QByteArray message = socketId.toUtf8() + ':' + channelName.toUtf8();
    return QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256).toHex();
}

QString auth(const QString &key, const QByteArray &secret, const QString &socketId, const QString &channelName)
{
    return key + QLatin1Char(':') + QString::fromLatin1(sign(secret, socketId, channelName));
}

bool verify(const QString &presented, const QString &key, const QByteArray &secret, const QString &socketId,
            const QString &channelName)
{
    const QByteArray expected = auth(key, secret, socketId, channelName).toUtf8();
    const QByteArray given = presented.toUtf8();
    // The loop below indexes both arrays with one counter, so unequal lengths have to leave here.
    if (given.size() != expected.size())
        return false;
    // No early exit: the time taken does not tell how much of a guess was right.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

bool isSocketId(const QString &socketId)
{
    // Static, so the pattern is compiled once and later calls reuse it.
    static const QRegularExpression pattern(QStringLiteral("^\\d{1,20}\\.\\d{1,20}$"));
    return pattern.match(socketId).hasMatch();
}

} // namespace pusher_signature
