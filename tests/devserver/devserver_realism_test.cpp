// The reference server behaves as a real one would towards careless or hostile clients: it pings quiet
// sockets and drops the ones that do not answer, wants JSON bodies labelled as such, slows down code
// guessing, takes admin calls only from this computer, and refuses absurdly nested input cleanly.
#include "realtime_harness.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A frame's data may be JSON text or a plain value, and both come back parsed. Text that does not
// parse gives a discarded value instead of an exception.
json frameDataOf(const json &frame)
{
    return frame["data"].is_string() ? json::parse(frame["data"].get<std::string>(), nullptr, false) : frame["data"];
}

// Depth 3 gives [[[]]]. The brackets balance, so a refusal of such input is about its depth and
// not its syntax.
std::string nestedList(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

// Time passes on the harness clock: nothing at 19 s, a ping at 20 s, and 30 s after that the
// silent client is closed. Each round has its own server, so the two clients cannot affect each
// other.
TEST(DevServerRealism, AQuietSocketIsPingedAfterTheActivityTimeoutItWasToldAndDroppedWithoutAPong)
{
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers" : "stays silent");
        RealtimeHarness h;
        // Set before the client connects, since the value is announced in the
        // connection_established frame.
        h.realtime.setActivityTimeout(20s);
        PusherTestSocket client;
        ASSERT_TRUE(client.open(h.realtime.url(), h.realtime.key()));
        EXPECT_EQ(frameDataOf(client.waitForEvent("pusher:connection_established"))["activity_timeout"], 20);

        h.clock->advance(19s);
        EXPECT_EQ(client.countEvent("pusher:ping"), 0);
        h.clock->advance(1s);
        ASSERT_TRUE(client.waitForEvent("pusher:ping").is_object());
        if (answers)
            client.send({{"event", "pusher:pong"}, {"data", json::object()}});
        // This wait is real time, which leaves the harness clock alone. Without it the 30 s jump
        // could come before the server has read the pong, and the answering client would be
        // dropped too.
        QTest::qWait(50); // the pong reaches the server
        h.clock->advance(30s);
        if (answers) {
            // qWaitFor returns false when its time runs out, so passing means the socket stayed
            // open for another 200 ms.
            EXPECT_FALSE(QTest::qWaitFor([&] { return client.closed; }, 200));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return client.closed; }, 5000));
            EXPECT_EQ(int(client.socket.closeCode()), 4201);
        }
    }
}

TEST(DevServerRealism, JsonBodiesMustSaySoAndMayNotNestAbsurdlyDeep)
{
    DevServerHarness h;
    const QString code = h.newPairingCode();
    const QByteArray body = QByteArray::fromStdString(
        json{{"code", code.toStdString()}, {"device_name", "Till"}, {"platform", "linux"}}.dump());
    // The empty entry stands for a request on which the test sets no Content-Type at all.
    for (const QByteArray &type :
         {QByteArray("text/plain"), QByteArray(), QByteArray("application/x-www-form-urlencoded")}) {
        SCOPED_TRACE(type.toStdString());
        QNetworkRequest request(h.server.url().resolved(QUrl(QStringLiteral("/api/bridge/pair/redeem"))));
        if (!type.isEmpty())
            request.setRawHeader("Content-Type", type);
        // The caller owns the reply that post() returns, hence the unique_ptr.
        std::unique_ptr<QNetworkReply> reply(h.network.post(request, body));
        ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 415);
    }
    // With its charset named it is JSON all the same, and the code was not used up above.
    QNetworkRequest request(h.server.url().resolved(QUrl(QStringLiteral("/api/bridge/pair/redeem"))));
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    std::unique_ptr<QNetworkReply> reply(h.network.post(request, body));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);

    // Capabilities are echoed as text: a deeply nested one is refused, not written out.
    request.setRawHeader("Content-Type", "application/json");
    const QByteArray deep = QByteArray::fromStdString(R"({"code":"X","capabilities":[)" + nestedList(100000) + "]}");
    std::unique_ptr<QNetworkReply> refused(h.network.post(request, deep));
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused->isFinished(); }, 5000));
    // 400 and not the 422 a wrong code gets: the body is turned down before the made-up code
    // matters.
    EXPECT_EQ(refused->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
}

TEST(DevServerRealism, GuessingPairingCodesIsLimitedToTenFailuresAMinute)
{
    DevServerHarness h;
    const QString code = h.newPairingCode();
    const auto redeem = [&](const QString &tried) {
        return h.call("POST", "/api/bridge/pair/redeem", {{"code", tried.toStdString()}, {"device_name", "Till"}});
    };
    // WRONG0 to WRONG9 all fail at the same clock instant, so they also stop counting together:
    // still throttled at 59 s, free at 60 s.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(redeem(QStringLiteral("WRONG%1").arg(i)).status, 422);
    const DevAnswer throttled = redeem(code);
    EXPECT_EQ(throttled.status, 429) << "while throttled not even the right code is tried";
    EXPECT_FALSE(throttled.message().isEmpty());

    h.clock->advance(59s);
    EXPECT_EQ(redeem(code).status, 429);
    h.clock->advance(1s);
    // 201 also shows that the two throttled attempts did not use up the code.
    EXPECT_EQ(redeem(code).status, 201) << "a minute later the failures no longer count";
}

TEST(DevServerRealism, AdminCallsAreTakenFromThisComputerOnlyUnlessAllowed)
{
    const struct {
        const char *peer;
        bool allowRemote;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", false, true},        {"127.4.5.6", false, true},     {"::1", false, true},
        {"::ffff:127.0.0.1", false, true}, {"192.168.1.20", false, false}, {"::ffff:10.0.0.7", false, false},
        {"2001:db8::1", false, false},     {"192.168.1.20", true, true},
    };
    // The rule is called directly because a test on this computer cannot connect from these
    // addresses.
    for (const auto &c : cases)
        EXPECT_EQ(adminAllowedFrom(QHostAddress(QString::fromLatin1(c.peer)), c.allowRemote), c.allowed) << c.peer;

    DevServerHarness h;
    EXPECT_EQ(h.call("POST", "/admin/pairing-codes").status, 201) << "the test talks from 127.0.0.1";
}

TEST(DevServerRealism, AClientFrameNestedAbsurdlyDeepIsIgnoredAndTheSocketCarriesOn)
{
    RealtimeHarness h;
    PusherTestSocket client;
    ASSERT_TRUE(client.open(h.realtime.url(), h.realtime.key()));
    ASSERT_FALSE(client.established().isEmpty());
    // Sent as raw text, so the client need not build and dump a JSON value 100000 levels deep.
    client.socket.sendTextMessage(QString::fromStdString(R"({"event":"client-x","data":)" + nestedList(100000) + "}"));
    // Frames arrive in order, so the pong to this ping shows that the server has got past the deep
    // frame and still serves the socket.
    client.send({{"event", "pusher:ping"}, {"data", json::object()}});
    EXPECT_TRUE(client.waitForEvent("pusher:pong").is_object());
    EXPECT_FALSE(client.closed);
}
