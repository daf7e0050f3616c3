#pragma once

#include <QByteArray>
#include <QString>

// Device credentials: a fresh random token for a newly paired device, and the one-way hash that is all
// the server keeps of it.
namespace device_token {

// 256 random bits from the system generator, as unpadded base64url text.
QString generate();

// SHA-256 of the token's UTF-8 bytes, hex encoded.
QByteArray hash(const QString &token);

} // namespace device_token
