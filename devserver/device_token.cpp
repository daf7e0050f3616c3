/*
 * Makes the random text a device presents as its token, and the digest it is stored and looked up
 * under.
 */
#include "device_token.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>

namespace device_token {

QString generate()
{
    // Eight words of 4 bytes are 32 bytes, which give 43 characters without padding.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray raw(reinterpret_cast<const char *>(words.data()), qsizetype(sizeof(words)));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray hash(const QString &token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex();
}

} // namespace device_token
