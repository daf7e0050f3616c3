/*
 * Exercises the push service over real WebSockets together with the HTTP server: what a session
 * advertises, the handshake, signed subscriptions, announcements of queued jobs, and faults
 * switched on by admin calls. The usual path is to pair a device, open a socket, read its id, have
 * the endpoint sign that id with the device's channel, and subscribe. A signature holds for one
 * socket id, so the order is fixed. Each client keeps all its frames, so a test that awaits a
 * repeated event first notes how many there are.
 */
#include "realtime_harness.h"

#include "devserver/pusher_signature.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Accepts only data sent as JSON text; a frame whose data is a plain object gives null here, as
// does a frame that never came.
json dataOf(const json &frame)
{
    return frame.is_object() && frame["data"].is_string()
               ? json::parse(frame["data"].get<std::string>(), nullptr, false)
               : json();
}

} // namespace

TEST(RealtimeService, TheSessionAdvertisesTheServiceAndTheDevicesOwnChannel)
{
    RealtimeHarness h;
    const auto [token, id] = h.pairDevice();
    const json session = h.call("GET", "/api/bridge/session", nullptr, token).json;
    const std::string authEndpoint = h.server.url().toString().toStdString() + "/api/bridge/broadcasting/auth";
    // The whole object is compared, so an extra field fails too. The channel is named without its
    // "private-" prefix and flagged private instead; subscribing takes the prefixed name. The
    // outer braces around the channel make a list with one entry.
    EXPECT_EQ(session["realtime"], json({{"key", "test-key"},
                                         {"host", "127.0.0.1"},
                                         {"port", h.realtime.url().port()},
                                         {"scheme", "http"},
                                         {"auth_endpoint", authEndpoint},
                                         {"channels",
                                          {{{"purpose", "print"},
                                            {"name", "bridge." + std::to_string(id)},
                                            {"event", "print.queued"},
                                            {"private", true}}}}}));

    // Hiding affects what the session says: the same request with the same token now lacks the
    // field.
    ASSERT_EQ(h.call("POST", "/admin/realtime/faults", {{"hidden", true}}).status, 200);
    EXPECT_FALSE(h.call("GET", "/api/bridge/session", nullptr, token).json.contains("realtime"));
}

TEST(RealtimeService, ASocketIsEstablishedWithItsIdAndActivityTimeoutAsJsonText)
{
    RealtimeHarness h;
    PusherTestSocket client;
    ASSERT_TRUE(client.open(h.realtime.url(), h.realtime.key()));
    const json frame = client.waitForEvent("pusher:connection_established");
    ASSERT_TRUE(frame["data"].is_string()) << frame.dump();
    const json data = dataOf(frame);
    EXPECT_TRUE(pusher_signature::isSocketId(QString::fromStdString(data.value("socket_id", "")))) << data.dump();
    // 120 s is what a client is told when setActivityTimeout has not been called.
    EXPECT_EQ(data["activity_timeout"], 120);

    client.send({{"event", "pusher:ping"}, {"data", json::object()}});
    const json pong = client.waitForEvent("pusher:pong");
    // The pong's data is the text "{}", although the ping carried an empty object.
    EXPECT_EQ(pong, json({{"event", "pusher:pong"}, {"data", "{}"}}));
}

TEST(RealtimeService, HandshakesForAnotherAppOrProtocolAreRefusedWithTheProtocolsCodes)
{
    RealtimeHarness h;
    struct Case {
        const char *name;
        QString path;
        QString query;
        int code;
    };
    // Each case spoils one part of a good handshake. A version that is no number counts as
    // unsupported, 4007, like one that is too old; only a missing one gives 4008.
    for (const Case &c : {
             Case{"unknown application key", QStringLiteral("/app/other-key"), QStringLiteral("protocol=7"), 4001},
             Case{"not an application path", QStringLiteral("/socket"), QStringLiteral("protocol=7"), 4005},
             Case{"protocol too old", QStringLiteral("/app/test-key"), QStringLiteral("protocol=4"), 4007},
             Case{"protocol not a number", QStringLiteral("/app/test-key"), QStringLiteral("protocol=seven"), 4007},
             Case{"no protocol", QStringLiteral("/app/test-key"), QStringLiteral("client=test"), 4008},
         }) {
        SCOPED_TRACE(c.name);
        PusherTestSocket client;
        // The result is ignored: the WebSocket opens so that the error can be sent and is then
        // closed, and open() may see either state. The key can stay empty because a path is given.
        client.open(h.realtime.url(), QString(), c.query, c.path);
        const json error = client.waitForEvent("pusher:error");
        // Error frames carry data as a plain object, so it is read without unwrapping.
        EXPECT_EQ(error["data"]["code"], c.code) << error.dump();
        EXPECT_TRUE(error["data"]["message"].is_string());
        EXPECT_EQ(client.countEvent("pusher:connection_established"), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.closed; }, 5000));
        // The code is given twice, in the error frame and as the WebSocket's close code.
        EXPECT_EQ(int(client.socket.closeCode()), c.code);
    }
}

TEST(RealtimeService, PrivateChannelsNeedTheRightSignaturePublicOnesNone)
{
    RealtimeHarness h;
    const auto [token, id] = h.pairDevice();
    const QString channel = QStringLiteral("private-bridge.%1").arg(id);
    PusherTestSocket client;
    ASSERT_TRUE(client.open(h.realtime.url(), h.realtime.key()));
    const QString socketId = client.established();

    struct Case {
        const char *name;
        QString auth;
    };
    for (const Case &c : {
             // An empty auth makes subscribe() leave the field out altogether.
             Case{"no auth", QString()},
             Case{"signed for another socket", h.realtime.authFor(QStringLiteral("1.2"), channel)},
             Case{"signed with another secret", pusher_signature::auth(h.realtime.key(), "guess", socketId, channel)},
         }) {
        SCOPED_TRACE(c.name);
        // Without this mark the second and third turns would find the first turn's error and pass
        // at once.
        const size_t from = client.frames.size();
        client.subscribe(channel, c.auth);
        const json error = client.waitForEvent("pusher:error", from);
        EXPECT_EQ(error["data"]["code"], 4009) << error.dump();
    }
    // The refusals leave the socket open, and the same client subscribes successfully below.
    EXPECT_EQ(client.countEvent("pusher_internal:subscription_succeeded"), 0);

    // The signature now comes from the endpoint, which ties this socket to the device whose token
    // is sent.
    const QString auth = QString::fromStdString(h.authorize(token, socketId, channel).json.value("auth", ""));
    client.subscribe(channel, auth);
    EXPECT_EQ(
        client.waitForEvent("pusher_internal:subscription_succeeded"),
        json(
            {{"event", "pusher_internal:subscription_succeeded"}, {"channel", channel.toStdString()}, {"data", "{}"}}));

    client.subscribe(QStringLiteral("announcements"));
    // Matched by channel, since the private channel's success frame is already among the frames
    // and would be found first by event name.
    const json open = client.waitFor([](const json &frame) { return frame.value("channel", "") == "announcements"; });
    EXPECT_EQ(open.value("event", ""), "pusher_internal:subscription_succeeded");

    const json listed = h.call("GET", "/admin/realtime/connections").json;
    // Channels are listed in the order they were joined, and the three refused attempts leave no
    // entry.
    EXPECT_EQ(
        listed,
        json({{"connections",
               {{{"socket_id", socketId.toStdString()}, {"channels", {channel.toStdString(), "announcements"}}}}}}));
}

TEST(RealtimeService, TheAuthorisationEndpointSignsOnlyTheCallersOwnChannel)
{
    RealtimeHarness h;
    const auto [token, id] = h.pairDevice();
    const auto [otherToken, otherId] = h.pairDevice(QStringLiteral("Bar Mini"));
    const QString own = QStringLiteral("private-bridge.%1").arg(id);
    // No socket with this id is open: the endpoint checks the id's form, not whether it is
    // connected.
    const QString socketId = QStringLiteral("1234.5678");

    const DevAnswer signedJson = h.authorize(token, socketId, own);
    EXPECT_EQ(signedJson.status, 200);
    EXPECT_EQ(signedJson.json, json({{"auth", h.realtime.authFor(socketId, own).toStdString()}}));

    // The form Pusher's own clients post.
    QNetworkRequest request(h.server.url().resolved(QUrl(QStringLiteral("/api/bridge/broadcasting/auth"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // This request bypasses h.call, so the device token has to be put in its header by hand.
    request.setRawHeader("X-Bridge-Token", token.toUtf8());
    std::unique_ptr<QNetworkReply> reply(
        h.network.post(request, QStringLiteral("socket_id=%1&channel_name=%2")
                                    .arg(socketId, QString::fromLatin1(QUrl::toPercentEncoding(own)))
                                    .toUtf8()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
    // The form must give the same answer as the JSON body, signature included.
    EXPECT_EQ(json::parse(reply->readAll().toStdString(), nullptr, false), signedJson.json);

    struct Case {
        const char *name;
        QString token;
        QString socketId;
        QString channel;
        int status;
    };
    // A channel other than the caller's own is 403, even for a valid device. A malformed socket id
    // is 422 although the channel is right, because the text after its colon would become part of
    // what is signed.
    for (const Case &c : {
             Case{"another device's channel", token, socketId, QStringLiteral("private-bridge.%1").arg(otherId), 403},
             Case{"the channel without its prefix", token, socketId, QStringLiteral("bridge.%1").arg(id), 403},
             Case{"a presence channel", token, socketId, QStringLiteral("presence-bridge.%1").arg(id), 403},
             Case{"a socket id that smuggles a channel", token, socketId + QLatin1Char(':') + own, own, 422},
             Case{"no token", QString(), socketId, own, 401},
             Case{"another device's token", otherToken, socketId, own, 403},
         }) {
        SCOPED_TRACE(c.name);
        const DevAnswer answer = h.authorize(c.token, c.socketId, c.channel);
        EXPECT_EQ(answer.status, c.status);
        // A refusal must not carry a signature along with its error status.
        EXPECT_FALSE(answer.json.contains("auth"));
    }

    ASSERT_EQ(h.call("POST", "/admin/realtime/faults", {{"refuse_auth", true}}).status, 200);
    EXPECT_EQ(h.authorize(token, socketId, own).status, 403);
    // DELETE clears the fault, and the request refused a moment ago is signed again.
    ASSERT_EQ(h.call("DELETE", "/admin/realtime/faults").status, 200);
    EXPECT_EQ(h.authorize(token, socketId, own).status, 200);
}

TEST(RealtimeService, AQueuedJobIsAnnouncedOnTheChannelOfEveryLiveDevice)
{
    RealtimeHarness h;
    h.addPrinter(1);
    const auto [token, id] = h.pairDevice();
    const auto [otherToken, otherId] = h.pairDevice(QStringLiteral("Bar Mini"));
    const auto [revokedToken, revokedId] = h.pairDevice(QStringLiteral("Old Laptop"));
    PusherTestSocket first;
    PusherTestSocket second;
    PusherTestSocket revoked;
    PusherTestSocket unsubscribed;
    ASSERT_TRUE(h.connectDevice(first, token, id));
    ASSERT_TRUE(h.connectDevice(second, otherToken, otherId));
    ASSERT_TRUE(h.connectDevice(revoked, revokedToken, revokedId));
    ASSERT_TRUE(unsubscribed.open(h.realtime.url(), h.realtime.key()));
    unsubscribed.established();
    // Revoked only after subscribing, so its socket is already on the channel and it is up to the
    // server to leave it out.
    ASSERT_EQ(h.call("POST", "/api/bridge/revoke", nullptr, revokedToken).status, 200);

    const int job = h.queueJob(1);
    // Each device has its own channel, so one job leads to a separate event per device, with that
    // device's id in the channel name.
    for (const auto &[client, deviceId] : {std::pair{&first, id}, std::pair{&second, otherId}}) {
        const json event = client->waitForEvent("print.queued");
        // nlohmann sorts object keys by default, so comparing the dumps does not depend on field
        // order. The data is JSON text: job 7 would be {"job_id":7}.
        EXPECT_EQ(event.dump(), json({{"event", "print.queued"},
                                      {"channel", "private-bridge." + std::to_string(deviceId)},
                                      {"data", "{\"job_id\":" + std::to_string(job) + "}"}})
                                    .dump());
    }
    // A ping answered after the job shows the announcement would have come by now.
    for (PusherTestSocket *client : {&revoked, &unsubscribed}) {
        // Only a pong after this point proves anything, as an earlier one would not show that the
        // job's turn has passed.
        const size_t from = client->frames.size();
        client->send({{"event", "pusher:ping"}, {"data", json::object()}});
        client->waitForEvent("pusher:pong", from);
        EXPECT_EQ(client->countEvent("print.queued"), 0);
    }

    const DevAnswer published = h.call(
        "POST", "/admin/realtime/events",
        {{"channel", "private-bridge." + std::to_string(id)}, {"event", "something.else"}, {"data", {{"a", 1}}}});
    // One delivery, because only the first client is on this channel; the second device listens on
    // its own.
    EXPECT_EQ(published.json, json({{"delivered", 1}}));
    // The object given to the admin call reaches the client as JSON text.
    EXPECT_EQ(first.waitForEvent("something.else")["data"], "{\"a\":1}");
}

TEST(RealtimeService, ASilentServiceSendsNothingUntilItSpeaksAgain)
{
    RealtimeHarness h;
    h.addPrinter(1);
    const auto [token, id] = h.pairDevice();
    PusherTestSocket client;
    ASSERT_TRUE(h.connectDevice(client, token, id));
    // Silenced after the client has subscribed, since the subscription itself needs an answer.
    ASSERT_EQ(h.call("POST", "/admin/realtime/faults", {{"silent", true}}).status, 200);

    // A silent service gives the client nothing to wait for, so arrival is seen on the server's
    // side. Otherwise the ping might still be under way when the silence ends and be answered
    // after all.
    QSignalSpy received(&h.realtime, &RealtimeService::frameReceived);
    client.send({{"event", "pusher:ping"}, {"data", json::object()}});
    ASSERT_TRUE(received.wait(5000)) << "the ping arrived while silent";
    h.queueJob(1);
    PusherTestSocket newcomer;
    // The WebSocket handshake still succeeds; what is withheld is the frame that would establish
    // the client.
    ASSERT_TRUE(newcomer.open(h.realtime.url(), h.realtime.key()));
    // The client can be open before the service has registered it, so the listing below waits for
    // both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.realtime.connections().size() == 2; }, 5000));
    EXPECT_EQ(h.call("GET", "/admin/realtime/connections").json["connections"][1]["socket_id"], nullptr)
        << "a socket opened while silent is never established";

    ASSERT_EQ(h.call("DELETE", "/admin/realtime/faults").status, 200);
    const size_t from = client.frames.size();
    client.send({{"event", "pusher:ping"}, {"data", json::object()}});
    ASSERT_TRUE(client.waitForEvent("pusher:pong", from).is_object());
    // Frames arrive in order, so a late answer to the first ping would already be here and make
    // the count two.
    EXPECT_EQ(client.countEvent("pusher:pong"), 1) << "the ping sent while silent stays unanswered";
    EXPECT_EQ(client.countEvent("print.queued"), 0) << "the job queued while silent is not announced late";
    EXPECT_EQ(newcomer.countEvent("pusher:connection_established"), 0);
}

TEST(RealtimeService, DropAndErrorFaultsActOnEveryOpenSocket)
{
    RealtimeHarness h;
    PusherTestSocket first;
    PusherTestSocket second;
    for (PusherTestSocket *client : {&first, &second}) {
        ASSERT_TRUE(client->open(h.realtime.url(), h.realtime.key()));
        client->established();
    }

    const DevAnswer error =
        h.call("POST", "/admin/realtime/faults", {{"error", {{"code", 4201}, {"message", "Pong reply not received"}}}});
    // The answer counts the sockets reached, both of which are open.
    EXPECT_EQ(error.json["errors_sent"], 2);
    for (PusherTestSocket *client : {&first, &second}) {
        EXPECT_EQ(
            client->waitForEvent("pusher:error"),
            json({{"event", "pusher:error"}, {"data", {{"code", 4201}, {"message", "Pong reply not received"}}}}));
    }
    EXPECT_FALSE(first.closed) << "an error alone leaves the socket open";

    // The request is refused as a whole, so the clients are still there for the valid one that
    // follows.
    EXPECT_EQ(h.call("POST", "/admin/realtime/faults", {{"error", {{"message", "Bye"}, {"close", true}}}}).status, 422)
        << "closing needs a code";
    h.call("POST", "/admin/realtime/faults",
           {{"error", {{"code", 4100}, {"message", "Over capacity"}, {"close", true}}}});
    for (PusherTestSocket *client : {&first, &second}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return client->closed; }, 5000));
        EXPECT_EQ(int(client->socket.closeCode()), 4100);
    }

    // Opened after the other two have closed, so a drop count of one also shows that those are
    // gone from the service.
    PusherTestSocket third;
    ASSERT_TRUE(third.open(h.realtime.url(), h.realtime.key()));
    third.established();
    EXPECT_EQ(h.call("POST", "/admin/realtime/faults", {{"drop", true}}).json["dropped"], 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return third.closed; }, 5000));
    // A drop gives no warning: the socket closes without an error frame.
    EXPECT_EQ(third.countEvent("pusher:error"), 0);
    // The service learns of the closing through its own event loop, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.realtime.connections().empty(); }, 5000));
}

TEST(RealtimeService, WithoutAPushServiceTheRealtimeRoutesAreNotFound)
{
    // The plain harness starts the HTTP server without a RealtimeService.
    DevServerHarness h;
    // With a valid token, the 404 below cannot be a matter of missing authorisation.
    const QString token = h.pair();
    EXPECT_EQ(h.call("POST", "/api/bridge/broadcasting/auth",
                     {{"socket_id", "1.2"}, {"channel_name", "private-bridge.1"}}, token)
                  .status,
              404);
    EXPECT_EQ(h.call("GET", "/admin/realtime/connections").status, 404);
}
