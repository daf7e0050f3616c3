/*
 * Checks the signatures that admit a socket to a private channel: an HMAC-SHA256 over socket id,
 * colon and channel name, written in lower-case hex. sign makes the hex, auth puts the key in
 * front, verify judges such a string, and isSocketId checks the form of the id.
 */
#include "devserver/pusher_signature.h"

#include <gtest/gtest.h>

namespace {

// The expected hex below belongs to this secret and key; changing either breaks the worked
// example.
const QByteArray kSecret = "7ada5a610fc98c20e325";
const QString kKey = QStringLiteral("278d425bdf160c739803");

} // namespace

// The worked example of the protocol's documentation.
TEST(PusherSignature, MatchesThePublishedWorkedExample)
{
    // A fixed outside value is needed here, because auth and verify would still agree if both
    // signed wrongly.
    EXPECT_EQ(pusher_signature::sign(kSecret, QStringLiteral("1234.1234"), QStringLiteral("private-foobar")),
              "58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4");
    EXPECT_EQ(pusher_signature::auth(kKey, kSecret, QStringLiteral("1234.1234"), QStringLiteral("private-foobar")),
              kKey + QStringLiteral(":58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4"));
}

TEST(PusherSignature, VerifiesOnlyTheExactAuthForThatSocketAndChannel)
{
    const QString socket = QStringLiteral("1234.1234");
    const QString channel = QStringLiteral("private-foobar");
    const QString good = pusher_signature::auth(kKey, kSecret, socket, channel);
    EXPECT_TRUE(pusher_signature::verify(good, kKey, kSecret, socket, channel));

    struct Case {
        const char *name;
        QString auth;
        QString socket;
        QString channel;
    };
    // Each case departs from the accepted call in one respect. section(':', 1) is all that follows
    // the first colon, so key:hex gives hex.
    for (const Case &c : {
             Case{"another socket", good, QStringLiteral("1234.1235"), channel},
             Case{"another channel", good, socket, QStringLiteral("private-foobaz")},
             Case{"another key", QStringLiteral("other:") + good.section(QLatin1Char(':'), 1), socket, channel},
             Case{"signature only", good.section(QLatin1Char(':'), 1), socket, channel},
             Case{"upper-case hex", kKey + QLatin1Char(':') + good.section(QLatin1Char(':'), 1).toUpper(), socket,
                  channel},
             Case{"one digit short", good.chopped(1), socket, channel},
             Case{"empty", QString(), socket, channel},
             Case{"signed with another secret", pusher_signature::auth(kKey, "other", socket, channel), socket,
                  channel},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pusher_signature::verify(c.auth, kKey, kSecret, c.socket, c.channel));
    }
}

TEST(PusherSignature, SocketIdsAreTwoNumbersJoinedByADot)
{
    for (const char *good : {"1234.1234", "1.2", "123456789.987654321"})
        EXPECT_TRUE(pusher_signature::isSocketId(QString::fromLatin1(good))) << good;
    // A colon parts id and channel in the signed text, so an id containing one would blur where
    // the channel starts.
    for (const char *bad :
         {"", "1234", "1234.", ".1234", "12a4.1234", "1234.1234:private-other", " 1.2", "1.2.3", "-1.2"})
        EXPECT_FALSE(pusher_signature::isSocketId(QString::fromLatin1(bad))) << bad;
}
