#pragma once

#include <QByteArray>
#include <QString>

// Private-channel signatures of the Pusher Channels protocol: the application key, a colon and the hex
// HMAC-SHA256, under the application secret, of the socket id, a colon and the channel name.
namespace pusher_signature {

// The hex HMAC-SHA256 of "socketId:channelName" under the secret.
QByteArray sign(const QByteArray &secret, const QString &socketId, const QString &channelName);

// What a subscription presents as "auth": "key:signature".
QString auth(const QString &key, const QByteArray &secret, const QString &socketId, const QString &channelName);

// Whether `auth` is the right one for this socket and channel; compared in constant time.
bool verify(const QString &auth, const QString &key, const QByteArray &secret, const QString &socketId,
            const QString &channelName);

// Socket ids are two decimal numbers joined by a dot ("123.456"). Anything else is refused before
// signing, so a colon smuggled into the id cannot make one signature fit another channel.
bool isSocketId(const QString &socketId);

} // namespace pusher_signature
