/*
 * Checks the delivery rules of a push socket twice: on a fake socket, where each frame is injected
 * by hand, and on the WebSocket implementation talking to a real server on loopback. In both, a
 * Recorder turns the listener's callbacks into one ordered list of strings, so a single comparison
 * covers content, order and the absence of extra calls. The fake tests step the event loop
 * themselves, while the WebSocket tests spin it until the expected number of entries has arrived.
 */
#include "bridge/server/websocket_push_socket.h"
#include "support/fake_push_socket.h"
#include "support/http_script_server.h"
#include "support/virtual_time.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

namespace {

// What a listener saw, in order: "text:…", "bytes:…", "error:…", "done".
struct Recorder {
    QStringList seen;

    // The callbacks keep a pointer to this recorder, so it must outlive the subscription. The
    // tests declare the recorder first, which makes it the later of the two to be destroyed.
    PushSocket::Listener listener()
    {
        PushSocket::Listener result;
        result.onFrame = [this](const PushFrame &frame) {
            if (const QString *text = std::get_if<QString>(&frame))
                seen.append("text:" + *text);
            else
                seen.append("bytes:" + QString::fromUtf8(std::get<QByteArray>(frame)));
        };
        result.onError = [this](const QString &error) { seen.append("error:" + error); };
        result.onDone = [this] { seen.append("done"); };
        return result;
    }
};

TEST(PushSocketStream, KeepsWhatArrivesBeforeListeningAndDeliversItInALaterTurn)
{
    auto socket = std::make_shared<FakePushSocket>();
    socket->receive(QStringLiteral("one"));
    socket->receiveBinary("two");
    Recorder recorder;
    PushSubscription subscription = socket->listen(recorder.listener());
    EXPECT_TRUE(recorder.seen.isEmpty()) << "not inside listen";
    socket->receive(QStringLiteral("three")); // lines up behind the kept frames
    QCoreApplication::processEvents();
    // Once the kept frames are out, delivery is immediate: "four" and "done" are expected without
    // another turn of the event loop.
    socket->receive(QStringLiteral("four"));
    socket->end();
    socket->receive(QStringLiteral("after the end"));
    EXPECT_EQ(recorder.seen, QStringList({"text:one", "bytes:two", "text:three", "text:four", "done"}));
    EXPECT_FALSE(subscription.isActive());
    // A socket can be listened to once, even after the first subscription has ended.
    EXPECT_THROW(socket->listen(recorder.listener()), std::logic_error);
}

TEST(PushSocketStream, TheFirstErrorEndsTheSubscriptionAndCancellingStopsDelivery)
{
    auto failing = std::make_shared<FakePushSocket>();
    Recorder failed;
    PushSubscription failedSubscription = failing->listen(failed.listener());
    failing->fail(QStringLiteral("reset"));
    // The end that follows an error must not add "done", since the error already finished the
    // subscription.
    failing->end();
    EXPECT_EQ(failed.seen, QStringList({"error:reset"}));
    EXPECT_FALSE(failedSubscription.isActive());

    auto cancelled = std::make_shared<FakePushSocket>();
    Recorder recorder;
    PushSubscription subscription = cancelled->listen(recorder.listener());
    cancelled->receive(QStringLiteral("one"));
    // From here neither frames nor the end may reach the recorder, although the socket itself is
    // still open.
    subscription.cancel();
    cancelled->receive(QStringLiteral("two"));
    cancelled->end();
    EXPECT_EQ(recorder.seen, QStringList({"text:one"}));
}

// A WebSocket server on loopback that greets every client with a text and a binary frame.
class WebSocketPushSocketTest : public ::testing::Test {
protected:
    QWebSocketServer server{QStringLiteral("push-test"), QWebSocketServer::NonSecureMode};
    QList<QWebSocket *> peers;
    QStringList received;
    int peersGone = 0;

    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which url() then reads back.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            QWebSocket *peer = server.nextPendingConnection();
            peers.append(peer);
            QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                             [this](const QString &message) { received.append(message); });
            QObject::connect(peer, &QWebSocket::disconnected, peer, [this] { ++peersGone; });
            peer->sendTextMessage(QStringLiteral("hello"));
            peer->sendBinaryMessage("bin");
        });
    }

    // The peers are deleted here, while the counters their handlers write to still exist. The
    // posted deferred deletions are then run, so that none is left over for the next test.
    void TearDown() override
    {
        qDeleteAll(peers);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/app/key?protocol=7").arg(server.serverPort()); }
};

TEST_F(WebSocketPushSocketTest, DeliversTheServersFramesInOrderAndSendsText)
{
    // Opening completes before the handshake does, which is why the send below is still refused
    // and why a failed connection shows up in the listener instead of here.
    std::shared_ptr<PushSocket> socket = finishOnEventLoop(WebSocketPushSocket::open(url()));
    Recorder recorder;
    PushSubscription subscription = socket->listen(recorder.listener());
    EXPECT_THROW(socket->send(QStringLiteral("too early")), std::runtime_error) << "not open yet";
    ASSERT_TRUE(spinUntil([&] { return recorder.seen.size() == 2; }));
    EXPECT_EQ(recorder.seen, QStringList({"text:hello", "bytes:bin"}));

    socket->send(QStringLiteral(R"({"event":"pusher:ping","data":{}})"));
    // Sending only queues the text; the server sees it after further turns of the event loop.
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received, QStringList({R"({"event":"pusher:ping","data":{}})"}));

    // The server closes: the stream ends.
    peers.at(0)->close();
    ASSERT_TRUE(spinUntil([&] { return recorder.seen.size() == 3; }));
    EXPECT_EQ(recorder.seen.last(), "done");
}

TEST_F(WebSocketPushSocketTest, ClosingCompletesOnceTheServerHasLetGo)
{
    std::shared_ptr<PushSocket> socket = finishOnEventLoop(WebSocketPushSocket::open(url()));
    Recorder recorder;
    PushSubscription subscription = socket->listen(recorder.listener());
    ASSERT_TRUE(spinUntil([&] { return recorder.seen.size() == 2; }));
    subscription.cancel();
    finishOnEventLoop(socket->close());
    // The server notices the closing in its own event handling, so its counter may lag behind the
    // client's completed close.
    ASSERT_TRUE(spinUntil([&] { return peersGone == 1; }));
    finishOnEventLoop(socket->close()); // closing a closed socket is a no-op
}

TEST_F(WebSocketPushSocketTest, APeerThatHangsUpEndsTheStreamAndNobodyListeningFailsIt)
{
    std::shared_ptr<PushSocket> socket = finishOnEventLoop(WebSocketPushSocket::open(url()));
    Recorder recorder;
    PushSubscription subscription = socket->listen(recorder.listener());
    ASSERT_TRUE(spinUntil([&] { return recorder.seen.size() == 2; }));
    peers.at(0)->abort();
    ASSERT_TRUE(spinUntil([&] { return recorder.seen.size() == 3; }));
    EXPECT_EQ(recorder.seen.last(), "done");

    // Borrows a free port and releases it again, which gives an address where the connection
    // should be refused.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString refusedUrl = QStringLiteral("ws://127.0.0.1:%1/app/key").arg(probe.serverPort());
    probe.close();
    std::shared_ptr<PushSocket> refused = finishOnEventLoop(WebSocketPushSocket::open(refusedUrl));
    Recorder refusedRecorder;
    PushSubscription refusedSubscription = refused->listen(refusedRecorder.listener());
    ASSERT_TRUE(spinUntil([&] { return !refusedRecorder.seen.isEmpty(); }));
    // Exactly one entry: a failed connection reports its error and no "done" after it.
    ASSERT_EQ(refusedRecorder.seen.size(), 1);
    EXPECT_TRUE(refusedRecorder.seen.at(0).startsWith("error:")) << refusedRecorder.seen.at(0).toStdString();
}

} // namespace
