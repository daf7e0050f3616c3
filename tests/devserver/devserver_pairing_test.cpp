/*
 * Follows a device's pairing over HTTP: an eight-character code is redeemed for a token, the token
 * opens the other bridge routes, and a revoke ends it. Each test builds its own DevServerHarness,
 * so codes and devices made in one test are unknown in the next. Expiry is reached by moving the
 * harness clock, not by waiting.
 */
#include "devserver_harness.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json redeemBody(const QString &code)
{
    // Two bare strings in braces become a JSON array; nlohmann makes an object only when each
    // element is itself a pair that starts with a string. The session test compares these device
    // values literally, so change both together.
    return {{"code", code.toStdString()},
            {"device_name", "Bar Mini"},
            {"platform", "macos"},
            {"capabilities", {"print_relay", "background"}}};
}

} // namespace

TEST(DevServerPairing, RedeemIssuesAStrongTokenAndTheSessionDescribesTheDevice)
{
    DevServerHarness h;
    const QString code = h.newPairingCode();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z0-9]{8}$")).match(code).hasMatch()) << code.toStdString();

    const DevAnswer redeemed = h.call("POST", "/api/bridge/pair/redeem", redeemBody(code));
    ASSERT_EQ(redeemed.status, 201);
    const QString token = QString::fromStdString(redeemed.json["token"].get<std::string>());
    // Base64 carries 6 bits a character: 21 characters give 126 bits, 22 are the first to reach
    // 128.
    EXPECT_GE(token.size(), 22); // at least 128 bits in base64
    EXPECT_EQ(redeemed.json["device"]["name"], "Bar Mini");
    // This pairs a second device, so the session call below also shows that a later pairing leaves
    // the earlier token working.
    EXPECT_NE(h.pair(), token) << "every device gets its own token";

    const DevAnswer session = h.call("GET", "/api/bridge/session", nullptr, token);
    ASSERT_EQ(session.status, 200);
    EXPECT_EQ(session.json["device"]["id"], redeemed.json["device"]["id"]);
    EXPECT_EQ(session.json["device"]["name"], "Bar Mini");
    EXPECT_EQ(session.json["device"]["platform"], "macos");
    EXPECT_EQ(session.json["device"]["capabilities"], json({"print_relay", "background"}));
    EXPECT_TRUE(session.json["device"]["profile"]["name"].is_string());
    EXPECT_TRUE(session.json["user"]["name"].is_string());
    // This harness runs no push service, so the session has to leave the field out.
    EXPECT_FALSE(session.json.contains("realtime"));
}

TEST(DevServerPairing, ACodeWorksOnceAndOnlyForTwoMinutes)
{
    struct Case {
        const char *name;
        std::chrono::seconds waitBeforeFirstUse;
        int firstStatus;
    };
    // The lifetime excludes its end: at 119 s the code is taken, at exactly 120 s it is refused.
    for (const Case &c : {Case{"fresh", 0s, 201}, Case{"just in time", 119s, 201}, Case{"expired", 120s, 422},
                          Case{"long expired", 3600s, 422}}) {
        SCOPED_TRACE(c.name);
        // A harness per case keeps the jumped clock and the used code out of the next one.
        DevServerHarness h;
        const QString code = h.newPairingCode();
        h.clock->jump(c.waitBeforeFirstUse);
        const DevAnswer first = h.call("POST", "/api/bridge/pair/redeem", redeemBody(code));
        EXPECT_EQ(first.status, c.firstStatus);
        const DevAnswer second = h.call("POST", "/api/bridge/pair/redeem", redeemBody(code));
        EXPECT_EQ(second.status, 422) << "a code never works twice";
        EXPECT_FALSE(second.message().isEmpty());
        EXPECT_FALSE(second.json.contains("token"));
    }
}

TEST(DevServerPairing, UnknownCodesAreRefusedWithAMessage)
{
    DevServerHarness h;
    // With a live code present, the refusals below are about the code sent, not about there being
    // none.
    h.newPairingCode();
    for (const json &body : {redeemBody(QStringLiteral("ZZZZ9999")), redeemBody(QString()), json::object()}) {
        const DevAnswer answer = h.call("POST", "/api/bridge/pair/redeem", body);
        EXPECT_EQ(answer.status, 422) << body.dump();
        EXPECT_FALSE(answer.message().isEmpty()) << body.dump();
    }
}

TEST(DevServerPairing, EveryOtherBridgeCallNeedsALiveToken)
{
    DevServerHarness h;
    const QString kept = h.pair(QStringLiteral("Kept"));
    const QString revoked = h.pair(QStringLiteral("Revoked"));
    EXPECT_EQ(h.call("POST", "/api/bridge/revoke", json::object(), revoked).status, 200);

    struct Call {
        QByteArray method;
        const char *path;
    };
    // No job was queued, yet the ack must answer 401: the token is judged before the job is looked
    // up.
    const std::vector<Call> calls = {{"GET", "/api/bridge/session"},
                                     {"GET", "/api/bridge/printers"},
                                     {"POST", "/api/bridge/print/pull"},
                                     {"POST", "/api/bridge/print/jobs/1/ack"},
                                     {"POST", "/api/bridge/revoke"}};
    for (const QString &token : {QString(), QStringLiteral("not-a-token"), revoked}) {
        for (const Call &call : calls) {
            const DevAnswer answer = h.call(call.method, QString::fromLatin1(call.path), json::object(), token);
            EXPECT_EQ(answer.status, 401) << call.path << " with token '" << token.toStdString() << "'";
            EXPECT_FALSE(answer.message().isEmpty()) << call.path;
        }
    }
    EXPECT_EQ(h.call("GET", "/api/bridge/session", nullptr, kept).status, 200)
        << "revoking one device leaves the others";
}

TEST(DevServerPairing, TheDeviceTokenNeverReachesTheLog)
{
    QStringList lines;
    DevServerOptions options;
    // The callback refers to lines, so the list is declared before the harness and outlives it.
    options.log = [&](const QString &line) { lines << line; };
    DevServerHarness h(options);
    h.addPrinter(1);
    h.queueJob(1);

    const QString token = h.pair();
    h.call("GET", "/api/bridge/session", nullptr, token);
    h.pull(token, {1});
    h.ack(token, 1, {{"success", true}});
    h.call("POST", "/api/bridge/revoke", json::object(), token);
    // The token is revoked by now, so this call logs the refusal path too.
    h.call("GET", "/api/bridge/session", nullptr, token);

    // Pairing and the five calls after it should each leave a line; an empty log would pass the
    // loop unnoticed.
    ASSERT_GE(lines.size(), 6);
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
}
