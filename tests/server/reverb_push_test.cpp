/*
 * Exercises the realtime push client: connecting, authorising and subscribing to channels,
 * delivering notices, the heartbeat, and reconnecting after a loss. Most tests use a fixture in
 * which sockets, the authorisation endpoint, randomness and time are all replaced, so a test
 * speaks for the server frame by frame and moves the clock by exact amounts. An attempt goes
 * through a fixed sequence: the socket opens, the server announces a socket id, each channel is
 * subscribed, and the connection counts as up once the channels are confirmed. The later tests
 * swap in real HTTP and then a real WebSocket while keeping the timers virtual. Outcomes are read
 * from the reported changes, the delivered events and the diagnostic lines.
 */
#include "bridge/core/debug_output.h"
#include "bridge/server/reverb_push.h"
#include "devserver/realtime_harness.h"
#include "support/fake_push_socket.h"
#include "support/http_script_server.h"
#include "support/virtual_scheduler.h"
#include "support/virtual_time.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The fixture searches the diagnostic lines for this text after each test, so it has to be
// distinctive enough not to occur there by chance.
const QString pushDeviceToken = QStringLiteral("dev-token-5f1c9a");
const QString authEndpoint = QStringLiteral("https://shop.example.test/api/bridge/realtime/auth");

// A private channel goes by another name on the wire: "printers.7" is subscribed as
// "private-printers.7", while a public "shop.3" keeps its name. Frames built by the tests must use
// the wire name.
RealtimeChannel channel(const QString &name, bool isPrivate, const QString &event = QStringLiteral("print.queued"))
{
    RealtimeChannel result;
    result.purpose = RealtimePurpose::print;
    result.name = name;
    result.event = event;
    result.isPrivate = isPrivate;
    return result;
}

// Fills in everything a usable config needs, so that a test can blank or change one field and know
// that field is the cause.
RealtimeConfig configWith(QList<RealtimeChannel> channels)
{
    RealtimeConfig config;
    config.key = QStringLiteral("app-key");
    config.host = QStringLiteral("push.example.test");
    config.port = 443;
    config.scheme = QStringLiteral("https");
    config.channels = std::move(channels);
    config.authEndpoint = authEndpoint;
    return config;
}

// A private and a public channel announcing different events.
RealtimeConfig twoChannels()
{
    return configWith({channel(QStringLiteral("printers.7"), true),
                       channel(QStringLiteral("shop.3"), false, QStringLiteral("job.ready"))});
}

// Takes the data as given, so that a test can send it as JSON text, as an object or in a broken
// form.
Json established(const Json &data)
{
    return Json{{"event", "pusher:connection_established"}, {"data", data}};
}

// The connection established frame as a Pusher server sends it: "data" is JSON text.
Json establishedWithId(const std::string &socketId = "123.456")
{
    return established(Json{{"socket_id", socketId}, {"activity_timeout", 30}}.dump());
}

// Expects the wire name, prefix included, because that is what a confirmation is matched against.
Json confirmation(const QString &wireName)
{
    return Json{
        {"event", "pusher_internal:subscription_succeeded"}, {"channel", wireName.toStdString()}, {"data", "{}"}};
}

// The result is compared as text with what was sent, so key order matters; ordered_json keeps keys
// in the order they were inserted. Without a signature the "auth" key is left out altogether,
// which is the form for public channels.
QString subscribeFrame(const QString &wireName, const QString &auth = QString())
{
    Json data{{"channel", wireName.toStdString()}};
    if (!auth.isEmpty())
        data["auth"] = auth.toStdString();
    return QString::fromStdString(Json{{"event", "pusher:subscribe"}, {"data", data}}.dump());
}

// The authorisation endpoint as the client sees it: every request is recorded, and answered at once by
// `answer` or, without one, held until the test releases it.
class FakeAuth {
public:
    // One recorded request. The reply is shared with the coroutine waiting for it, which lets a
    // test complete the call long after it was made.
    struct Call {
        QNetworkRequest request;
        QByteArray body;
        std::shared_ptr<CompletionState<ReverbPush::AuthAnswer>> reply;
    };

    // By default each channel gets a signature containing its own name, for example
    // "app-key:sig-private-printers.7". Set it to null to hold the calls, or let it throw to make
    // a call fail.
    std::function<ReverbPush::AuthAnswer(const QByteArray &body)> answer = [](const QByteArray &body) {
        const auto channelName = nlohmann::json::parse(body.toStdString()).at("channel_name").get<std::string>();
        const Json signature{{"auth", "app-key:sig-" + channelName}};
        return ReverbPush::AuthAnswer{200, QByteArray::fromStdString(signature.dump())};
    };
    std::vector<Call> calls;

    // The time limit passed by the client is ignored here, so a held call stays open until it is
    // released; the tests over HTTP cover the limit. The returned client points back at this
    // object, which must outlive it.
    ReverbPush::AuthClient client()
    {
        return [this](QNetworkRequest request, QByteArray body, Duration) {
            return call(std::move(request), std::move(body));
        };
    }

    // Completes the held call at the index, counted in the order the calls were made. The waiting
    // code goes on when the test next runs the scheduler.
    void release(std::size_t index, ReverbPush::AuthAnswer reply) { calls.at(index).reply->succeed(std::move(reply)); }

    QStringList channelNames() const
    {
        QStringList names;
        for (const Call &each : calls)
            names.append(QString::fromStdString(nlohmann::json::parse(each.body.toStdString()).at("channel_name")));
        return names;
    }

private:
    // The request is recorded before it is answered, so a call whose answer throws still counts.
    // Such an exception leaves through the task and looks to the client like a request that
    // failed.
    QCoro::Task<ReverbPush::AuthAnswer> call(QNetworkRequest request, QByteArray body)
    {
        auto reply = std::make_shared<CompletionState<ReverbPush::AuthAnswer>>();
        calls.push_back(Call{request, body, reply});
        if (answer)
            reply->succeed(answer(body));
        co_return co_await CompletionAwaiter<ReverbPush::AuthAnswer>(reply);
    }
};

// Wires a client to the fakes. The declaration order matters: the socket factory needs the
// scheduler, and the client needs the scheduler, both factories and the random source, so they
// have to be constructed before it.
class ReverbPushTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
    FakePushSocketFactory sockets{*scheduler};
    FakeAuth auth;
    DebugCapture debug;
    // Every back-off delay at its ceiling, so the delays read as whole seconds; the ranges have tests of their own.
    std::shared_ptr<RandomSource> random = RandomSource::fixed(1.0);
    std::shared_ptr<ReverbPush> push =
        std::make_shared<ReverbPush>(scheduler, sockets.factory(), auth.client(), random);
    QList<bool> changes;
    QList<QPair<RealtimePurpose, QString>> events;
    // Runs inside the client's event callback after the event has been recorded, so a handler that
    // throws still leaves its event in the list.
    std::function<void()> onEventExtra;
    // The latest connect call. Each startConnect replaces it, so results must be read before
    // connecting again.
    std::optional<Started<bool>> connecting;

    // Disconnects while the recorders the callbacks write to still exist, then checks that no
    // diagnostic line of the test contains the device token. A test that clears the lines also
    // removes them from this check.
    void TearDown() override
    {
        runToEnd(*scheduler, push->disconnect());
        for (const QString &line : debug.lines())
            EXPECT_FALSE(line.contains(pushDeviceToken)) << "the device token was written out: " << line.toStdString();
    }

    // Calls connect and lets it run as far as it can without the server. With the fakes it then
    // waits for the first frame, so a test has to say something or advance the clock to get
    // further.
    void startConnect(const RealtimeConfig &config = twoChannels())
    {
        connecting.emplace(push->connect(
            pushDeviceToken, config, [this](bool up) { changes.append(up); },
            [this](RealtimePurpose purpose, const QString &payload) {
                events.append({purpose, payload});
                if (onEventExtra)
                    onEventExtra();
            }));
        scheduler->runPending();
    }

    // Delivers a frame to the latest socket unless another is named, then runs the work it caused.
    // Naming an older socket shows how the client treats a connection it has given up.
    void say(const Json &frame, FakePushSocket *socket = nullptr)
    {
        (socket ? *socket : sockets.last()).receive(frame);
        scheduler->runPending();
    }

    // Confirms in config order. The config has to be the one connected with, or the names will not
    // match and the attempt stays unconfirmed.
    void confirmAll(const RealtimeConfig &config = twoChannels())
    {
        for (const RealtimeChannel &each : config.channels)
            say(confirmation(each.wireName()));
    }

    // Connected on the given config, with every channel confirmed.
    void connectFully(const RealtimeConfig &config = twoChannels())
    {
        startConnect(config);
        say(establishedWithId());
        confirmAll(config);
        // A failed assertion here returns from this helper only; the calling test is marked as
        // failed but carries on.
        ASSERT_TRUE(connecting->isDone());
        ASSERT_TRUE(connecting->result());
    }

    // The wait is written into each line, so this list shows both how many retries were scheduled
    // and how long each was to take.
    QStringList reconnectLines() const { return debug.linesStartingWith(QStringLiteral("ReverbPush reconnect in")); }
};

TEST(ReverbPushUrl, SchemeHostPortAndKeyMakeTheConnectionUrl)
{
    // The comparison is exact: "https" and "wss" give a secure connection, and any other text in
    // the table, "HTTPS" included, gives "ws".
    const struct {
        const char *scheme;
        const char *expectedScheme;
    } cases[] = {{"https", "wss"}, {"wss", "wss"}, {"http", "ws"}, {"ws", "ws"},
                 {"HTTPS", "ws"},  {"ftp", "ws"},  {"", "ws"}};
    for (const auto &each : cases) {
        RealtimeConfig config = twoChannels();
        config.scheme = QString::fromLatin1(each.scheme);
        config.host = QStringLiteral("push.example.test");
        config.port = 6001;
        // The space shows that the key is put into the address as it is, without percent-encoding.
        config.key = QStringLiteral("app key");
        const QString rest =
            QStringLiteral("://push.example.test:6001/app/app key?protocol=7&client=quillbeam-bridge&version=1.0.0");
        EXPECT_EQ(ReverbPush::connectionUrl(config), QString::fromLatin1(each.expectedScheme) + rest) << each.scheme;
    }
}

TEST(ReverbPushPayload, DataObjectOrObjectTextElseEmpty)
{
    // The data may be an object or text that parses to one. Lists, numbers, null, broken text and
    // a missing key yield "{}", so a handler gets an object whatever the server sent.
    const struct {
        const char *frame;
        const char *payload;
    } cases[] = {
        {R"({"event":"e","data":{"job_id":4}})", R"({"job_id":4})"},
        {R"({"event":"e","data":"{\"job_id\":4}"})", R"({"job_id":4})"},
        {R"({"event":"e"})", "{}"},
        {R"({"event":"e","data":""})", "{}"},
        {R"({"event":"e","data":"not json"})", "{}"},
        {R"({"event":"e","data":"[1,2]"})", "{}"},
        {R"({"event":"e","data":[1,2]})", "{}"},
        {R"({"event":"e","data":7})", "{}"},
        {R"({"event":"e","data":null})", "{}"},
    };
    for (const auto &each : cases)
        EXPECT_EQ(ReverbPush::payloadOf(Json::parse(each.frame)).dump(), each.payload) << each.frame;
}

TEST_F(ReverbPushTest, SubscribesToEveryChannelInOrderAuthorisingPrivateOnesOneAfterAnother)
{
    const RealtimeConfig config =
        configWith({channel(QStringLiteral("bridge.7"), true), channel(QStringLiteral("shop.3"), false),
                    channel(QStringLiteral("printers.7"), true)});
    // With the answers held, the test can look at the state between two authorisations, which
    // would otherwise pass within one run of the scheduler.
    auth.answer = nullptr; // held until released
    startConnect(config);
    ASSERT_EQ(sockets.count(), 1);
    EXPECT_EQ(sockets.urls.at(0),
              "wss://push.example.test:443/app/app-key?protocol=7&client=quillbeam-bridge&version=1.0.0");

    say(establishedWithId("123.456"));
    ASSERT_EQ(auth.calls.size(), 1u);
    EXPECT_TRUE(sockets.last().sent.isEmpty()) << "nothing goes out before the first channel is authorised";

    // This reference is read only before the first answer is released: the second call is appended
    // to the same vector, which may then move its elements.
    const FakeAuth::Call &first = auth.calls.at(0);
    EXPECT_EQ(first.request.url().toString(), authEndpoint);
    EXPECT_EQ(first.request.rawHeader("X-Bridge-Token"), pushDeviceToken.toUtf8());
    EXPECT_EQ(first.request.rawHeader("Accept"), "application/json");
    EXPECT_EQ(first.request.rawHeader("Content-Type"), "application/json");
    EXPECT_EQ(first.body, R"({"socket_id":"123.456","channel_name":"private-bridge.7"})");

    // Releasing the first answer sends two frames, the signed channel and the public one behind
    // it, and then stops at the next private channel, whose request is the second call.
    auth.release(0, {200, R"({"auth":"app-key:sig-1"})"});
    scheduler->runPending();
    EXPECT_EQ(sockets.last().sent,
              QStringList({subscribeFrame("private-bridge.7", "app-key:sig-1"), subscribeFrame("shop.3")}))
        << "the public channel follows at once";
    ASSERT_EQ(auth.calls.size(), 2u);
    EXPECT_EQ(auth.calls.at(1).body, R"({"socket_id":"123.456","channel_name":"private-printers.7"})");

    auth.release(1, {200, R"({"auth":"app-key:sig-2"})"});
    scheduler->runPending();
    EXPECT_EQ(sockets.last().sent.size(), 3);
    EXPECT_EQ(sockets.last().sent.last(), subscribeFrame("private-printers.7", "app-key:sig-2"));
    EXPECT_EQ(debug.linesStartingWith("ReverbPush socket open"),
              QStringList({QStringLiteral("ReverbPush socket open (socket_id=123.456) — subscribing")}));
}

TEST_F(ReverbPushTest, ReportsConnectedOnceAfterBothChannelsAreConfirmedInEitherOrder)
{
    const RealtimeConfig config = twoChannels();
    const QList<QStringList> orders = {{"private-printers.7", "shop.3"}, {"shop.3", "private-printers.7"}};
    for (const QStringList &order : orders) {
        SCOPED_TRACE(order.join(", ").toStdString());
        // Nothing is disconnected between the rounds, so the second round also covers replacing a
        // connection that is up.
        startConnect(config); // a second connect replaces the first connection
        // Drops what the replaced connection reported, so that the list holds only this attempt's
        // changes.
        changes.clear();
        debug.clear();
        say(establishedWithId());
        say(confirmation(order.at(0)));
        EXPECT_TRUE(changes.isEmpty());
        EXPECT_FALSE(connecting->isDone());

        say(confirmation(order.at(1)));
        EXPECT_EQ(changes, QList<bool>({true}));
        ASSERT_TRUE(connecting->isDone());
        EXPECT_TRUE(connecting->result());

        // A repeated confirmation and one for a channel that was not asked for must not report the
        // connection as up again.
        say(confirmation(order.at(1)));
        say(confirmation(QStringLiteral("private-somebody-else")));
        EXPECT_EQ(changes, QList<bool>({true})) << "once per attempt";
        // Only the first two lines are compared, as the extra confirmations above may have written
        // more.
        EXPECT_EQ(debug.linesStartingWith("ReverbPush subscribed to ").mid(0, 2),
                  QStringList({"ReverbPush subscribed to " + order.at(0), "ReverbPush subscribed to " + order.at(1)}));
    }
}

TEST_F(ReverbPushTest, SocketIdWorksFromDataTextOrObjectAndIsRequired)
{
    // The id is read from an object or from JSON text. Where it is missing or empty the attempt
    // must fail at once, because an authorisation request needs it.
    const struct {
        const char *name;
        Json frame;
        bool works;
    } cases[] = {
        {"data as text", establishedWithId("9.1"), true},
        {"data as object", established(Json{{"socket_id", "9.1"}, {"activity_timeout", 30}}), true},
        {"empty object", established(Json::object()), false},
        {"text without id", established(std::string(R"({"activity_timeout":30})")), false},
        {"no data", Json{{"event", "pusher:connection_established"}}, false},
        {"empty id", established(Json{{"socket_id", ""}}), false},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        debug.clear();
        auth.calls.clear();
        startConnect();
        // Counted before the frame is sent, so the retry checked below can be told apart from the
        // sockets of earlier cases.
        const int socketsBefore = sockets.count();
        say(each.frame);
        // The working cases stop after the authorisation request. Their attempt stays unconfirmed,
        // and the next startConnect replaces it.
        if (each.works) {
            ASSERT_EQ(auth.calls.size(), 1u);
            EXPECT_EQ(auth.calls.at(0).body, R"({"socket_id":"9.1","channel_name":"private-printers.7"})");
            EXPECT_FALSE(connecting->isDone());
            continue;
        }
        EXPECT_TRUE(auth.calls.empty());
        EXPECT_EQ(debug.linesStartingWith("ReverbPush failing connection"),
                  QStringList({"ReverbPush failing connection: connection_established carried no socket_id"}));
        ASSERT_TRUE(connecting->isDone());
        EXPECT_FALSE(connecting->result());
        EXPECT_TRUE(changes.isEmpty()) << "an attempt that was never confirmed reports nothing";
        EXPECT_TRUE(sockets.last().wasClosedOrAborted());
        EXPECT_EQ(reconnectLines(), QStringList({"ReverbPush reconnect in 5s"}));

        // The retry is due at exactly 5000 ms: after 4999 ms there must be no new socket, and the
        // last millisecond brings it.
        scheduler->advance(4999ms);
        EXPECT_EQ(sockets.count(), socketsBefore);
        scheduler->advance(1ms);
        EXPECT_EQ(sockets.count(), socketsBefore + 1) << "the next attempt starts 5 s later";
        EXPECT_TRUE(debug.lines().contains(QStringLiteral("ReverbPush reconnecting…")));
    }
}

TEST_F(ReverbPushTest, ForbiddenAuthorisationFailsTheConnectionAndLaterChannelsAreNotSubscribed)
{
    // The public channel comes first on purpose: its subscription is already sent when the second
    // channel is refused, and the third is not even asked about.
    const RealtimeConfig config =
        configWith({channel(QStringLiteral("shop.3"), false), channel(QStringLiteral("bridge.7"), true),
                    channel(QStringLiteral("printers.7"), true)});
    auth.answer = [](const QByteArray &) { return ReverbPush::AuthAnswer{403, R"({"message":"Forbidden"})"}; };
    startConnect(config);
    say(establishedWithId());

    EXPECT_EQ(auth.channelNames(), QStringList({"private-bridge.7"}));
    EXPECT_EQ(sockets.last().sent, QStringList({subscribeFrame("shop.3")}));
    EXPECT_TRUE(debug.lines().contains("ReverbPush auth for private-bridge.7 failed: HTTP 403"));
    EXPECT_TRUE(debug.lines().contains("ReverbPush failing connection: auth failed for private-bridge.7"));
    EXPECT_TRUE(sockets.last().wasClosedOrAborted());
    EXPECT_FALSE(connecting->result());
    EXPECT_EQ(reconnectLines(), QStringList({"ReverbPush reconnect in 5s"}));

    // Nothing more happens on the dropped socket, even after a while.
    scheduler->advance(4s);
    EXPECT_EQ(sockets.at(0)->sent.size(), 1);
    EXPECT_EQ(auth.calls.size(), 1u);
}

// Separates three outcomes: an answer that signs, an answer that is refused with a diagnostic
// line, and a successful answer without a usable signature, which fails the connection without an
// "auth for" line.
TEST_F(ReverbPushTest, OnlyASuccessfulAnswerWithNonEmptyAuthTextSignsTheChannel)
{
    const struct {
        const char *name;
        int status;
        const char *body;
        const char *throws; // the auth call fails with this instead of answering
        const char *line;   // the diagnostic line, if any
    } cases[] = {
        {"200 with auth", 200, R"({"auth":"k:s"})", nullptr, nullptr},
        {"201 with auth", 201, R"({"auth":"k:s","channel_data":"x"})", nullptr, nullptr},
        {"500", 500, R"({"auth":"k:s"})", nullptr, "ReverbPush auth for private-printers.7 failed: HTTP 500"},
        {"302", 302, "", nullptr, "ReverbPush auth for private-printers.7 failed: HTTP 302"},
        {"empty auth", 200, R"({"auth":""})", nullptr, nullptr},
        {"auth not text", 200, R"({"auth":42})", nullptr, nullptr},
        {"no auth", 200, R"({"signature":"k:s"})", nullptr, nullptr},
        {"not an object", 200, R"(["k:s"])", nullptr, nullptr},
        {"not JSON", 200, "<html>k:s</html>", nullptr,
         "ReverbPush auth for private-printers.7 threw: the answer is not JSON"},
        {"empty body", 200, "", nullptr, "ReverbPush auth for private-printers.7 threw: the answer is not JSON"},
        {"no answer", 0, "", "Connection refused", "ReverbPush auth for private-printers.7 threw: Connection refused"},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        debug.clear();
        // The answer refers to the current case, so it is set again in each round before
        // connecting.
        auth.answer = [&each](const QByteArray &) -> ReverbPush::AuthAnswer {
            if (each.throws)
                throw std::runtime_error(each.throws);
            return {each.status, each.body};
        };
        startConnect();
        say(establishedWithId());
        // Both halves are needed: the 500 case carries a valid signature and must still be
        // refused, while 201 counts as success as much as 200.
        const bool signs = QByteArray(each.body).contains("\"auth\":\"k:s\"") && each.status / 100 == 2;
        if (signs)
            EXPECT_EQ(sockets.last().sent,
                      QStringList({subscribeFrame("private-printers.7", "k:s"), subscribeFrame("shop.3")}));
        else
            EXPECT_EQ(debug.linesStartingWith("ReverbPush failing connection"),
                      QStringList({"ReverbPush failing connection: auth failed for private-printers.7"}));
        // Compares the whole list, so a case without an expected line also proves that none was
        // written.
        EXPECT_EQ(debug.linesStartingWith("ReverbPush auth for"),
                  each.line ? QStringList({QString::fromUtf8(each.line)}) : QStringList());
    }
}

TEST_F(ReverbPushTest, AnEmptyAuthEndpointOrAnUnusableOneSignsNothing)
{
    // A config with private channels needs an endpoint, so the empty one is only reached by public-only
    // configs; an endpoint that is not a web address must not receive the token.
    RealtimeConfig config = twoChannels();
    // Well-formed but not a web address. The request must be stopped before the client's
    // authorisation call, as that call carries the device token.
    config.authEndpoint = QStringLiteral("file:///etc/passwd");
    startConnect(config);
    say(establishedWithId());
    EXPECT_TRUE(auth.calls.empty());
    EXPECT_TRUE(
        debug.lines().contains("ReverbPush auth for private-printers.7 threw: not a usable authorisation address"));
    EXPECT_TRUE(debug.lines().contains("ReverbPush failing connection: auth failed for private-printers.7"));
}

TEST_F(ReverbPushTest, PingsEvery25SecondsAndADeadSocketIsOneSilentForMoreThan75Seconds)
{
    connectFully();
    FakePushSocket &first = sockets.last();
    // Forgets the subscriptions, so that the counts below are pings alone.
    first.sent.clear();

    // A server that answers every ping keeps the connection for as long as it likes.
    for (int tick = 0; tick < 20; ++tick) {
        scheduler->advance(25s);
        ASSERT_EQ(first.sentEvents().size(), tick + 1);
        say(Json{{"event", "pusher:pong"}, {"data", "{}"}});
    }
    EXPECT_EQ(first.sentEvents(), QStringList(20, "pusher:ping"));
    EXPECT_EQ(first.sent.at(0), R"({"event":"pusher:ping","data":{}})");
    EXPECT_TRUE(debug.linesStartingWith("ReverbPush: no frame").isEmpty());

    // Exactly 75 s of silence is still alive; more is dead. Any frame counts, a binary one too.
    first.receiveBinary("\x01");
    scheduler->advance(25s + 25s + 25s); // ticks at 25, 50 and exactly 75 s after that frame
    // The 20 pings from the loop plus those at 25, 50 and 75 seconds make 23; at exactly 75
    // seconds the socket is still pinged and not dropped.
    EXPECT_EQ(first.sentEvents().size(), 23);
    EXPECT_EQ(changes, QList<bool>({true}));

    // The tick at 100 seconds finds more than 75 seconds of silence, so it closes the socket
    // instead of sending a 24th ping.
    scheduler->advance(25s); // 100 s
    EXPECT_EQ(first.sentEvents().size(), 23);
    EXPECT_EQ(debug.linesStartingWith("ReverbPush: no frame"),
              QStringList({"ReverbPush: no frame for 75s — treating socket as dead"}));
    EXPECT_EQ(changes, QList<bool>({true, false}));
    EXPECT_EQ(first.closeCalls, 1);
    EXPECT_EQ(reconnectLines(), QStringList({"ReverbPush reconnect in 5s"}));
}

// Follows the back-off through seven failures in a row. The first loss schedules 5 seconds, each
// failed attempt doubles the wait until 120 caps it (80 would become 160), and a confirmed
// connection returns it to 5.
TEST_F(ReverbPushTest, ReconnectDelaysDoubleUpTo120SecondsAndStartAgainAfterAConfirmedReconnect)
{
    connectFully();
    sockets.last().end();
    scheduler->runPending();
    EXPECT_EQ(changes, QList<bool>({true, false}));
    EXPECT_TRUE(debug.lines().contains("ReverbPush socket closed"));

    // Every attempt fails in another way; each schedules the next one itself.
    const QList<int> expectedSeconds = {5, 10, 20, 40, 80, 120, 120};
    for (int attempt = 0; attempt < expectedSeconds.size(); ++attempt) {
        const QDateTime scheduledAt = scheduler->now();
        // Counts the addresses asked for and not the sockets made, so an attempt is seen as soon
        // as it begins.
        const int before = sockets.urls.size();
        scheduler->advance(std::chrono::seconds(expectedSeconds.at(attempt)) - 1ms);
        ASSERT_EQ(sockets.urls.size(), before) << "attempt " << attempt;
        scheduler->advance(1ms);
        ASSERT_EQ(sockets.urls.size(), before + 1) << "attempt " << attempt;
        // Compares the recorded moment of the request with the moment the wait began, which
        // catches an attempt that starts at the wrong time.
        EXPECT_EQ(scheduledAt.msecsTo(sockets.askedAt.last()), expectedSeconds.at(attempt) * 1000);
        // Attempts 0 and 4 are closed by the server, 1 and 5 break with an error, 2 and 6 get a
        // server error, and 3 times out. The delay must grow the same way whatever the cause.
        switch (attempt % 4) {
        case 0:
            sockets.last().end();
            break;
        case 1:
            sockets.last().fail(QStringLiteral("Connection refused"));
            break;
        case 2:
            say(Json{{"event", "pusher:error"}, {"data", {{"code", 4200}}}});
            break;
        case 3:
            scheduler->advance(15s);
            break; // never confirmed; the next delay counts from the time-out
        }
        scheduler->runPending();
    }
    EXPECT_TRUE(debug.lines().contains("ReverbPush stream error: Connection refused"));
    EXPECT_TRUE(debug.lines().contains("ReverbPush handshake timed out after 0:00:15.000000"));
    // Eight lines for seven attempts: the first comes from losing the connection that was up, and
    // the failure of the seventh attempt schedules one more.
    EXPECT_EQ(reconnectLines(),
              QStringList({"ReverbPush reconnect in 5s", "ReverbPush reconnect in 10s", "ReverbPush reconnect in 20s",
                           "ReverbPush reconnect in 40s", "ReverbPush reconnect in 80s", "ReverbPush reconnect in 120s",
                           "ReverbPush reconnect in 120s", "ReverbPush reconnect in 120s"}));
    EXPECT_EQ(changes, QList<bool>({true, false})) << "failed attempts report nothing";

    // The next attempt is confirmed; a later loss waits 5 s again.
    scheduler->advance(120s);
    say(establishedWithId());
    confirmAll();
    EXPECT_EQ(changes, QList<bool>({true, false, true}));
    sockets.last().end();
    scheduler->runPending();
    EXPECT_EQ(reconnectLines().last(), "ReverbPush reconnect in 5s");
}

// Each delay is drawn between 1 s and its step's ceiling: clients that lost the server together come back
// apart.
TEST_F(ReverbPushTest, ReconnectDelaysAreDrawnBetweenOneSecondAndTheirStepsCeiling)
{
    // The upper bound of each successive wait in milliseconds. The lower bound stays at 1000 for
    // each step.
    const QList<qint64> ceilingsMs = {5000, 10000, 20000, 40000, 80000, 120000, 120000};
    const struct {
        const char *name;
        std::shared_ptr<RandomSource> random;
    } cases[] = {{"floor", RandomSource::fixed(0.0)},
                 {"seed 1", RandomSource::seeded(1)},
                 {"seed 2", RandomSource::seeded(2)},
                 {"seed 3", RandomSource::seeded(3)}};
    QList<QList<qint64>> drawn;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a client of its own, since the random source is given at construction.
        // The disconnect at the end of the round keeps the old client from acting after it is
        // replaced.
        push = std::make_shared<ReverbPush>(scheduler, sockets.factory(), auth.client(), c.random);
        connectFully();
        sockets.last().fail(QStringLiteral("Connection reset"));
        scheduler->runPending();
        QList<qint64> waits;
        for (qint64 ceiling : ceilingsMs) {
            const QDateTime scheduledAt = scheduler->now();
            const int before = sockets.urls.size();
            // Moves in whole seconds until a new address is asked for, with a limit just above the
            // longest wait so that a missing retry fails the test instead of looping forever. The
            // exact wait comes from the recorded time, so overshooting by part of a second does no
            // harm.
            for (int second = 0; second <= 120 && sockets.urls.size() == before; ++second)
                scheduler->advance(1s);
            ASSERT_EQ(sockets.urls.size(), before + 1);
            const qint64 wait = scheduledAt.msecsTo(sockets.askedAt.last());
            EXPECT_GE(wait, 1000);
            EXPECT_LE(wait, ceiling);
            waits << wait;
            // Fails the attempt at once, which makes the next wait start here with the next
            // ceiling.
            sockets.last().fail(QStringLiteral("Connection refused"));
            scheduler->runPending();
        }
        drawn << waits;
        runToEnd(*scheduler, push->disconnect());
    }
    // A source fixed at zero lands on the lower bound at each step, so all the waits are 1000 ms
    // however high the ceiling.
    EXPECT_EQ(drawn.at(0), QList<qint64>(ceilingsMs.size(), 1000));
    // Different seeds must give different sequences; equal ones would mean that the given source
    // is not used.
    EXPECT_NE(drawn.at(1), drawn.at(2));
    EXPECT_NE(drawn.at(2), drawn.at(3));
}

// A proxy cuts connections that idled too long, cleanly: one that had been confirmed for a while comes back
// after a short random pause, not after the back-off's first step. A failure, or a close soon after
// opening, still waits the back-off.
TEST_F(ReverbPushTest, AHealthyConnectionClosedCleanlyComesBackWithinASecond)
{
    // The first row differs from the second only in how long the connection was up, and from the
    // third only in how it ended, so both conditions are needed for the short pause. With the
    // source fixed at its top, that pause is 600 ms.
    const struct {
        const char *name;
        Duration up;
        bool clean;
        const char *line;
        Duration wait;
    } cases[] = {
        {"idle cut", 11s, true, "ReverbPush reconnect in 0.6s", 600ms},
        {"closed soon after opening", 5s, true, "ReverbPush reconnect in 5s", 5s},
        {"failed", 11s, false, "ReverbPush reconnect in 5s", 5s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        changes.clear();
        connectFully();
        scheduler->advance(c.up);
        if (c.clean)
            sockets.last().end();
        else
            sockets.last().fail(QStringLiteral("Connection reset by peer"));
        scheduler->runPending();
        EXPECT_EQ(reconnectLines().last(), QString::fromLatin1(c.line));
        // Taken after the loss, so the two checks that follow pin the retry to the exact
        // millisecond.
        const int before = sockets.urls.size();
        scheduler->advance(c.wait - 1ms);
        EXPECT_EQ(sockets.urls.size(), before);
        scheduler->advance(1ms);
        ASSERT_EQ(sockets.urls.size(), before + 1);
        say(establishedWithId());
        confirmAll();
        EXPECT_EQ(changes, QList<bool>({true, false, true}));
        // Ends the connection before the next case, whose list of changes would otherwise start
        // with the loss of this one.
        runToEnd(*scheduler, push->disconnect());
    }

    // The pause is drawn between 50 and 600 ms.
    push = std::make_shared<ReverbPush>(scheduler, sockets.factory(), auth.client(), RandomSource::fixed(0.0));
    connectFully();
    // Eleven seconds up, as in the first row, so the only difference is the draw: zero gives the
    // lower bound of 50 ms, written as 0.05s.
    scheduler->advance(11s);
    sockets.last().end();
    scheduler->runPending();
    EXPECT_EQ(reconnectLines().last(), "ReverbPush reconnect in 0.05s");
}

TEST_F(ReverbPushTest, AnAttemptNotConfirmedWithin15SecondsIsAbandoned)
{
    startConnect();
    // A socket id of the wrong type makes the frame unusable, so nothing is subscribed.
    say(established(Json{{"socket_id", 123}}));
    // The contrast with a missing id matters: there the attempt fails immediately, while this
    // frame is ignored and the attempt runs into its time limit.
    EXPECT_TRUE(auth.calls.empty());
    // One millisecond short of the limit the call is still pending; the next one completes it with
    // false and schedules the retry.
    scheduler->advance(15s - 1ms);
    EXPECT_FALSE(connecting->isDone());
    scheduler->advance(1ms);
    ASSERT_TRUE(connecting->isDone());
    EXPECT_FALSE(connecting->result());
    EXPECT_EQ(debug.linesStartingWith("ReverbPush handshake"),
              QStringList({"ReverbPush handshake timed out after 0:00:15.000000"}));
    EXPECT_TRUE(sockets.last().wasClosedOrAborted());
    EXPECT_EQ(reconnectLines(), QStringList({"ReverbPush reconnect in 5s"}));

    // A frame on the abandoned socket changes nothing.
    say(establishedWithId(), sockets.at(0).get());
    // The abandoned socket has just announced a valid id. Asking for an authorisation now would
    // mean that the old connection was still being listened to.
    EXPECT_TRUE(auth.calls.empty());
}

TEST_F(ReverbPushTest, DisconnectWhileConnectedReportsTheLossOnceAndNothingFollows)
{
    connectFully();
    // Keeps hold of the socket so that frames can be pushed into it after the client has let go.
    FakePushSocket &socket = sockets.last();
    runToEnd(*scheduler, push->disconnect());
    EXPECT_EQ(changes, QList<bool>({true, false}));
    EXPECT_EQ(socket.closeCalls, 1);
    EXPECT_EQ(scheduler->activeTimerCount(), 0) << "no ping, no reconnect";

    // An end and a fresh greeting arrive late on the closed socket. Neither may be reported,
    // logged as a closing or lead to a subscription, and ten minutes without a new socket show
    // that no retry was left behind.
    socket.end();
    socket.receive(establishedWithId());
    scheduler->advance(10min);
    EXPECT_EQ(changes, QList<bool>({true, false}));
    EXPECT_EQ(sockets.count(), 1);
    EXPECT_TRUE(reconnectLines().isEmpty());
    EXPECT_FALSE(debug.lines().contains("ReverbPush socket closed"));
    EXPECT_TRUE(socket.sentEvents().filter("pusher:ping").isEmpty());

    // Disconnecting again is harmless.
    runToEnd(*scheduler, push->disconnect());
    EXPECT_EQ(changes, QList<bool>({true, false}));
}

TEST_F(ReverbPushTest, DisconnectGivesUpOnACloseThatTakesLongerThanOneSecond)
{
    connectFully();
    FakePushSocket &socket = sockets.last();
    // The close never completes by itself, so the time limit alone can finish the disconnect.
    socket.closeHangs = true;
    Started<void> disconnecting(push->disconnect());
    // One second: the stop that closes it must fit inside the host's 15 s line.
    scheduler->advance(1s - 1ms);
    EXPECT_FALSE(disconnecting.isDone());
    scheduler->advance(1ms);
    ASSERT_TRUE(disconnecting.isDone());
    disconnecting.result();
    EXPECT_EQ(debug.linesStartingWith("ReverbPush disconnect close error"),
              QStringList({"ReverbPush disconnect close error: Timed out after 1 s"}));
    EXPECT_EQ(socket.abortCalls, 1) << "the connection is dropped rather than left open";
}

TEST_F(ReverbPushTest, AnUnusableConfigIsRefusedAndLeavesAnExistingConnectionAlone)
{
    connectFully();
    // Each of the four configs lacks one required part: the key, the host, the channels, or the
    // endpoint that a private channel needs. The refusal must come before the current connection
    // is touched, or a bad config would end a working one.
    RealtimeConfig noKey = twoChannels();
    noKey.key.clear();
    RealtimeConfig noHost = twoChannels();
    noHost.host.clear();
    RealtimeConfig noChannels = twoChannels();
    noChannels.channels.clear();
    RealtimeConfig privateWithoutEndpoint = twoChannels();
    privateWithoutEndpoint.authEndpoint.clear();

    for (const RealtimeConfig &config : {noKey, noHost, noChannels, privateWithoutEndpoint}) {
        // No event handler is passed, and the changes go to an empty callback, so the fixture's
        // list keeps describing the first connection only.
        const bool result = runToEnd(*scheduler, push->connect(pushDeviceToken, config, [](bool) {}, {}), 1s);
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(debug.linesStartingWith("ReverbPush.connect"),
              QStringList(4, "ReverbPush.connect: unusable realtime config"));
    EXPECT_EQ(changes, QList<bool>({true}));
    EXPECT_EQ(sockets.count(), 1);
    EXPECT_FALSE(sockets.last().wasClosedOrAborted());

    // The connection carries on: it still pings and still delivers.
    sockets.last().sent.clear();
    // One ping falls within these 30 seconds, at 25, which shows that the old heartbeat is still
    // running.
    scheduler->advance(30s);
    EXPECT_EQ(sockets.last().sentEvents(), QStringList({"pusher:ping"}));
    say(Json{{"event", "print.queued"}, {"channel", "private-printers.7"}, {"data", R"({"job_id":1})"}});
    EXPECT_EQ(events.size(), 1);
}

TEST_F(ReverbPushTest, NoticesAreMatchedByEventAndChannel)
{
    // Two private channels share an event name while the public one has its own, so a match by
    // event or by channel alone would let wrong rows through.
    const RealtimeConfig config = configWith({channel(QStringLiteral("printers.7"), true),
                                              channel(QStringLiteral("shop.3"), false, QStringLiteral("job.ready")),
                                              channel(QStringLiteral("printers.8"), true)});
    connectFully(config);
    // A notice that names a channel must match both the event and the wire name of one configured
    // channel. Without a channel the event alone decides. A channel of the wrong type matches
    // nothing, which is not the same as having none.
    const struct {
        Json frame;
        const char *payload; // null: not delivered
    } cases[] = {
        {Json{{"event", "print.queued"}, {"channel", "private-printers.7"}, {"data", R"({"job_id":4})"}},
         R"({"job_id":4})"},
        {Json{{"event", "print.queued"}, {"channel", "private-printers.8"}, {"data", {{"job_id", 5}}}},
         R"({"job_id":5})"},
        {Json{{"event", "job.ready"}, {"channel", "shop.3"}}, "{}"},
        {Json{{"event", "print.queued"}, {"data", "not json"}}, "{}"}, // no channel: first with the event
        {Json{{"event", "print.queued"}, {"channel", "private-printers.9"}}, nullptr}, // no such channel
        {Json{{"event", "print.queued"}, {"channel", "printers.7"}}, nullptr},         // wire name differs
        {Json{{"event", "job.ready"}, {"channel", "private-printers.7"}}, nullptr},    // event of another channel
        {Json{{"event", "print.queued"}, {"channel", 7}}, nullptr},                    // channel not text
        {Json{{"event", "other"}, {"channel", "shop.3"}}, nullptr},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.frame.dump());
        events.clear();
        say(each.frame);
        if (!each.payload) {
            EXPECT_TRUE(events.isEmpty());
            continue;
        }
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events.at(0).first, RealtimePurpose::print);
        EXPECT_EQ(events.at(0).second, QString::fromUtf8(each.payload));
    }
}

TEST_F(ReverbPushTest, AThrowingEventHandlerIsWrittenOutAndTheConnectionCarriesOn)
{
    connectFully();
    // The extra step throws after the event has been recorded, so two events and two lines prove
    // that the second notice was still delivered after the first handler failed.
    onEventExtra = [] { throw std::runtime_error("boom"); };
    say(Json{{"event", "print.queued"}, {"channel", "private-printers.7"}});
    say(Json{{"event", "print.queued"}, {"channel", "private-printers.7"}});
    EXPECT_EQ(events.size(), 2);
    EXPECT_EQ(debug.linesStartingWith("ReverbPush event handler threw"),
              QStringList(2, "ReverbPush event handler threw: boom"));
    EXPECT_EQ(changes, QList<bool>({true}));
}

TEST_F(ReverbPushTest, MalformedFramesAreDroppedWithoutEffect)
{
    // The channels stay unconfirmed here, so a malformed frame wrongly taken as a confirmation
    // would show up as a "subscribed" line.
    startConnect();
    say(establishedWithId());
    const QStringList frames = {
        "not json",
        "[1,2]",
        R"("text")",
        R"({"data":{}})",
        R"({"event":5,"channel":"shop.3"})",
        R"({"event":"pusher_internal:subscription_succeeded"})",
        R"({"event":"pusher_internal:subscription_succeeded","channel":["shop.3"]})",
        R"({"event":"pusher:subscription_succeeded","channel":null})",
    };
    for (const QString &frame : frames)
        sockets.last().receive(frame);
    // The content would be a valid confirmation if it came as text; it is ignored because it
    // arrives in a binary frame.
    sockets.last().receiveBinary(R"({"event":"pusher:subscription_succeeded","channel":"shop.3"})");
    scheduler->runPending();
    EXPECT_TRUE(debug.linesStartingWith("ReverbPush subscribed").isEmpty());

    // Both spellings of the confirmation count.
    say(Json{{"event", "pusher:subscription_succeeded"}, {"channel", "shop.3"}});
    say(confirmation("private-printers.7"));
    // The connection coming up now proves that the bad frames neither ended the attempt nor
    // counted towards it.
    EXPECT_EQ(changes, QList<bool>({true}));
}

TEST_F(ReverbPushTest, ServerErrorsFailTheConnection)
{
    // The expected text shows how the error data is written out: an object as compact JSON, a text
    // without quotes, and missing data as "null".
    const struct {
        Json frame;
        const char *text;
    } cases[] = {
        {Json{{"event", "pusher:error"}, {"data", {{"code", 4001}, {"message", "App key not found"}}}},
         R"({"code":4001,"message":"App key not found"})"},
        {Json{{"event", "pusher_internal:subscription_error"}, {"channel", "shop.3"}, {"data", "nope"}}, "nope"},
        {Json{{"event", "pusher:subscription_error"}}, "null"},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.text);
        debug.clear();
        changes.clear();
        // Connects again while the previous case's retry is still pending. Being confirmed also
        // resets the back-off, which is why each case expects 5 seconds again.
        connectFully();
        say(each.frame);
        EXPECT_EQ(debug.linesStartingWith("ReverbPush server error"),
                  QStringList({QStringLiteral("ReverbPush server error: ") + QString::fromUtf8(each.text)}));
        EXPECT_EQ(debug.linesStartingWith("ReverbPush failing connection"),
                  QStringList({"ReverbPush failing connection: server error: " + QString::fromUtf8(each.text)}));
        EXPECT_EQ(changes, QList<bool>({true, false}));
        EXPECT_EQ(sockets.last().closeCalls, 1);
        EXPECT_EQ(reconnectLines(), QStringList({"ReverbPush reconnect in 5s"}));
    }
}

TEST_F(ReverbPushTest, ASocketThatCannotBeMadeIsRetried)
{
    // Makes the factory fail when asked for the next socket, so the attempt ends before there is
    // anything to listen to or to close.
    sockets.failNextWith = QStringLiteral("no route to host");
    startConnect();
    ASSERT_TRUE(connecting->isDone());
    EXPECT_FALSE(connecting->result());
    EXPECT_EQ(debug.linesStartingWith("ReverbPush.connect failed"),
              QStringList({"ReverbPush.connect failed: no route to host"}));
    EXPECT_EQ(reconnectLines(), QStringList({"ReverbPush reconnect in 5s"}));
    scheduler->advance(5s);
    // One socket after two attempts: the failed request is not counted, and the retry's request
    // succeeds.
    EXPECT_EQ(sockets.count(), 1);
}

TEST_F(ReverbPushTest, ASendThatFailsIsWrittenOutAndTheHeartbeatCarriesOn)
{
    connectFully();
    sockets.last().sendFails = true;
    // Pings fall due at 25 and 50 seconds of this test, and both fail. The pong between them
    // counts as a sign of life, and the failed sends alone must not end the connection.
    scheduler->advance(30s);
    say(Json{{"event", "pusher:pong"}});
    scheduler->advance(30s);
    EXPECT_EQ(debug.linesStartingWith("ReverbPush send error"), QStringList(2, "ReverbPush send error: broken pipe"));
    EXPECT_EQ(changes, QList<bool>({true}));
}

TEST_F(ReverbPushTest, AnAuthorisationAnsweredAfterItsSocketIsGoneDoesNotTouchTheNextConnection)
{
    // Held answers let the first authorisation outlive the socket it was requested for.
    auth.answer = nullptr;
    startConnect();
    say(establishedWithId("1.1"));
    ASSERT_EQ(auth.calls.size(), 1u);
    sockets.last().end();
    scheduler->advance(5s);
    ASSERT_EQ(sockets.count(), 2);
    say(establishedWithId("2.2"));
    ASSERT_EQ(auth.calls.size(), 2u);

    // Refuses the first connection's request while the second waits for its own. If the answer
    // were applied to the current connection, the second socket would be dropped for a refusal
    // that was not meant for it.
    auth.release(0, {403, "{}"});
    scheduler->runPending();
    EXPECT_TRUE(debug.linesStartingWith("ReverbPush failing connection").isEmpty());
    EXPECT_TRUE(sockets.at(0)->sent.isEmpty());
    EXPECT_FALSE(sockets.at(1)->wasClosedOrAborted());

    // The second connection still gets its own answer and comes up, so the late one changed
    // nothing.
    auth.release(1, {200, R"({"auth":"k:s"})"});
    scheduler->runPending();
    confirmAll();
    EXPECT_EQ(changes, QList<bool>({true}));
}

TEST_F(ReverbPushTest, FramesThatArriveBeforeTheClientListensAreNotLost)
{
    // A factory whose socket already holds the server's first frame and a confirmation when it is handed over.
    auto early = std::make_shared<FakePushSocket>();
    early->receive(establishedWithId());
    auto factory = [early](QString) -> QCoro::Task<std::shared_ptr<PushSocket>> {
        // The socket is handed to the inner coroutine as a parameter, so the coroutine's frame
        // holds a copy. A coroutine that read it from a lambda's capture would depend on that
        // lambda object still existing.
        return [](std::shared_ptr<PushSocket> socket) -> QCoro::Task<std::shared_ptr<PushSocket>> {
            co_return socket;
        }(early);
    };
    push = std::make_shared<ReverbPush>(scheduler, factory, auth.client(), random);
    startConnect(configWith({channel(QStringLiteral("shop.3"), false)}));
    // The subscription follows without a further frame from the test, so the greeting received
    // before listening was delivered.
    EXPECT_EQ(early->sent, QStringList({subscribeFrame("shop.3")}));
    early->receive(confirmation("shop.3"));
    scheduler->runPending();
    EXPECT_EQ(changes, QList<bool>({true}));
}

// The default authorisation client against a real HTTP server on loopback.
class ReverbPushAuthOverHttp : public ReverbPushTest {
protected:
    HttpScriptServer server;

    // An empty authorisation client selects the built-in one, which sends real HTTP requests. The
    // sockets stay fake and the timers virtual.
    void SetUp() override
    {
        push = std::make_shared<ReverbPush>(scheduler, sockets.factory(), ReverbPush::AuthClient{}, random);
    }

    // The query in the address shows that it reaches the server unchanged. The address is read
    // from the running server, so the config is built on demand.
    RealtimeConfig config() const
    {
        RealtimeConfig result = twoChannels();
        result.authEndpoint = server.baseUrl() + QStringLiteral("/api/bridge/realtime/auth?x=1");
        return result;
    }
};

TEST_F(ReverbPushAuthOverHttp, PostsTheSocketAndChannelWithTheDeviceToken)
{
    server.answerAlways(HttpScriptedAnswer::json(200, R"({"auth":"app-key:abc"})"));
    startConnect(config());
    say(establishedWithId("77.1"));
    ASSERT_TRUE(server.waitForRequests(1));
    // The answer comes in through the real event loop, which running the scheduler alone does not
    // wait for. Two frames are expected: the signed private channel and then the public one.
    ASSERT_TRUE(spinUntil([&] { return sockets.last().sent.size() == 2; }));

    const HttpRecordedRequest &request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/bridge/realtime/auth?x=1");
    EXPECT_EQ(request.header("X-Bridge-Token"), pushDeviceToken.toUtf8());
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"socket_id":"77.1","channel_name":"private-printers.7"})");
    EXPECT_EQ(sockets.last().sent.at(0), subscribeFrame("private-printers.7", "app-key:abc"));
}

TEST_F(ReverbPushAuthOverHttp, RejectedSilentAndRefusedRequestsSignNothing)
{
    server.answerAlways(HttpScriptedAnswer::json(403, R"({"message":"Forbidden"})"));
    startConnect(config());
    say(establishedWithId());
    // Waits for the diagnostic line, since the moment at which the HTTP answer arrives is not
    // under the test's control.
    ASSERT_TRUE(spinUntil([&] { return !debug.linesStartingWith("ReverbPush failing").isEmpty(); }));
    EXPECT_TRUE(debug.lines().contains("ReverbPush auth for private-printers.7 failed: HTTP 403"));

    // A server that never answers is given 12 s.
    debug.clear();
    server.answerAlways(HttpScriptedAnswer::of(HttpScriptedAnswer::Kind::silent));
    startConnect(config());
    say(establishedWithId());
    // The count includes the refused request from the first part. Waiting until this one has
    // arrived makes sure that the clock moves only once the server really holds an open request.
    ASSERT_TRUE(server.waitForRequests(2));
    // The limit runs on the virtual clock, so the 12 seconds pass at once and can be checked to
    // the millisecond.
    scheduler->advance(12s - 1ms);
    EXPECT_TRUE(debug.linesStartingWith("ReverbPush auth for").isEmpty());
    scheduler->advance(1ms);
    EXPECT_EQ(debug.linesStartingWith("ReverbPush auth for"),
              QStringList({"ReverbPush auth for private-printers.7 threw: Timed out after 12 s"}));
    EXPECT_TRUE(server.waitForAllClosed()) << "the abandoned request is aborted";

    // Nobody listening.
    debug.clear();
    RealtimeConfig refused = config();
    // Opens a port and closes it again, to get an address where nobody listens.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    refused.authEndpoint = QStringLiteral("http://127.0.0.1:%1/auth").arg(probe.serverPort());
    probe.close();
    startConnect(refused);
    say(establishedWithId());
    ASSERT_TRUE(spinUntil([&] { return !debug.linesStartingWith("ReverbPush failing").isEmpty(); }));
    // The wording after "threw: " comes from the network layer, so only the number of lines and
    // the prefix are compared.
    EXPECT_EQ(debug.linesStartingWith("ReverbPush auth for").size(), 1);
    EXPECT_TRUE(debug.linesStartingWith("ReverbPush auth for")
                    .at(0)
                    .startsWith("ReverbPush auth for private-printers.7 threw: "));
}

// The whole client over a real WebSocket and real HTTP against the reference server's push service.
TEST(ReverbPushAgainstTheReferenceServer, AuthorisesReceivesAPrintNoticeAndComesBackAfterTheServerDropsIt)
{
    RealtimeHarness harness;
    // A real pairing supplies the token and the device id; the id reappears in the name of the
    // device's private channel.
    const auto [token, deviceId] = harness.pairDevice();
    harness.addPrinter(1);
    // The config comes from the server's own session answer, so its parsing is covered as well.
    const nlohmann::json session = harness.call("GET", "/api/bridge/session", nullptr, token).json;
    const std::optional<RealtimeConfig> config = BridgeSession::fromJson(session).realtime;
    ASSERT_TRUE(config.has_value());

    // Network traffic runs in real time but the client's timers do not. The test therefore spins
    // the event loop for whatever crosses the network and advances the clock for a retry; neither
    // replaces the other.
    auto scheduler = std::make_shared<VirtualScheduler>();
    // The empty socket factory and authorisation client select the real implementations.
    auto push = std::make_shared<ReverbPush>(scheduler, PushSocketFactory{}, ReverbPush::AuthClient{},
                                             RandomSource::fixed(1.0));
    DebugCapture debug;
    QList<bool> changes;
    QStringList notices;
    Started<bool> connecting(push->connect(
        token, *config, [&](bool up) { changes.append(up); },
        [&](RealtimePurpose purpose, const QString &payload) {
            EXPECT_EQ(purpose, RealtimePurpose::print);
            notices.append(payload);
        }));
    ASSERT_TRUE(spinUntil([&] { return connecting.isDone(); }, 5000));
    EXPECT_TRUE(connecting.result());
    EXPECT_EQ(changes, QList<bool>({true}));
    ASSERT_EQ(harness.realtime.connections().size(), 1u);
    EXPECT_EQ(harness.realtime.connections().at(0).channels,
              QStringList({QStringLiteral("private-bridge.%1").arg(deviceId)}));

    const int firstJob = harness.queueJob(1);
    ASSERT_TRUE(spinUntil([&] { return notices.size() == 1; }, 5000));
    EXPECT_EQ(notices.at(0), QStringLiteral(R"({"job_id":%1})").arg(firstJob));

    // The server cuts the socket off; the next attempt comes after the first back-off step.
    harness.realtime.dropAll();
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 2; }, 5000));
    EXPECT_EQ(changes, QList<bool>({true, false}));
    EXPECT_TRUE(debug.lines().contains("ReverbPush socket closed"));
    // The virtual clock has not moved since the connection came up, so it counts as just opened
    // and a clean closing still waits the full first step.
    EXPECT_EQ(debug.linesStartingWith("ReverbPush reconnect in"), QStringList({"ReverbPush reconnect in 5s"}));
    scheduler->advance(std::chrono::seconds(5));
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 3; }, 5000));
    EXPECT_EQ(changes, QList<bool>({true, false, true}));

    const int secondJob = harness.queueJob(1);
    ASSERT_TRUE(spinUntil([&] { return notices.size() == 2; }, 5000));
    EXPECT_EQ(notices.at(1), QStringLiteral(R"({"job_id":%1})").arg(secondJob));

    // Cut off after a while up, as a proxy's idle time-out does: back within a second.
    scheduler->advance(std::chrono::seconds(11));
    harness.realtime.dropAll();
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 4; }, 5000));
    // Here the clock was moved by 11 seconds first, which makes the same kind of cut earn the
    // short pause, at its upper end because the source is fixed at the top.
    EXPECT_EQ(debug.linesStartingWith("ReverbPush reconnect in").last(), "ReverbPush reconnect in 0.6s");
    scheduler->advance(std::chrono::milliseconds(600));
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 5; }, 5000));

    Started<void> disconnecting(push->disconnect());
    ASSERT_TRUE(spinUntil([&] { return disconnecting.isDone(); }, 5000));
    // The server learns of the closing through the network, a little after the client's disconnect
    // has completed.
    EXPECT_TRUE(spinUntil([&] { return harness.realtime.connections().empty(); }, 5000));
    // Three times up and three times lost: two cuts by the server and the final disconnect, each
    // reported once.
    EXPECT_EQ(changes, QList<bool>({true, false, true, false, true, false}));
    for (const QString &line : debug.lines())
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
}

} // namespace

TEST_F(ReverbPushTest, AFrameNestedDeeperThanAnyRealOneFailsTheConnectionWithoutOverflowingTheStack)
{
    connectFully();
    // The nesting is deep enough that code descending one call per level risks running out of
    // stack, both when the error is written out and when the value is destroyed.
    const int depth = 200000;
    const QString nested = QString(depth, QLatin1Char('[')) + QString(depth, QLatin1Char(']'));
    sockets.last().receive(QStringLiteral(R"({"event":"pusher:error","data":)") + nested + QStringLiteral("}"));
    scheduler->runPending();
    // A fixed text stands in for the data, and it appears in quotes, unlike an ordinary text
    // error. The frame still counts as a server error and ends the connection.
    EXPECT_EQ(debug.linesStartingWith("ReverbPush server error"),
              QStringList({QStringLiteral("ReverbPush server error: \"(nested too deeply)\"")}));
    EXPECT_EQ(changes, QList<bool>({true, false}));
}

TEST_F(ReverbPushTest, AnswersTheServersPingAndPingsWithinTheActivityTimeoutItAnnounces)
{
    // The announced value shortens the interval but never lengthens it: 10 gives 10 seconds and
    // 12.5 gives 12500 ms, while 30 and 120 stay at 25. A missing value, zero, a text or an
    // absurdly large number also leaves 25.
    const struct {
        Json activityTimeout; // null: not announced
        Duration pingEvery;
    } cases[] = {
        {10, 10s},      {12.5, 12500ms}, {24, 24s},  {30, 25s},    {120, 25s},
        {nullptr, 25s}, {0, 25s},        {"5", 25s}, {1e300, 25s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.activityTimeout.dump());
        Json data{{"socket_id", "1.2"}};
        // Leaves the key out for the null row, so that the row tests a missing value and not a
        // null one.
        if (!c.activityTimeout.is_null())
            data["activity_timeout"] = c.activityTimeout;
        startConnect();
        say(established(data.dump()));
        confirmAll();
        ASSERT_TRUE(connecting->isDone());
        FakePushSocket &socket = sockets.last();

        // Forgets the subscriptions, so that the pong is the only frame left to compare.
        socket.sent.clear();
        say(Json{{"event", "pusher:ping"}, {"data", "{}"}});
        EXPECT_EQ(socket.sent, QStringList({R"({"event":"pusher:pong","data":{}})"}));

        socket.sent.clear();
        // The clock has not moved since the greeting, so the first ping is due exactly one
        // interval from here and not a millisecond earlier.
        scheduler->advance(c.pingEvery - 1ms);
        EXPECT_TRUE(socket.sent.isEmpty());
        scheduler->advance(1ms);
        EXPECT_EQ(socket.sentEvents(), QStringList({"pusher:ping"}));
        // Stops this case's heartbeat and retries before the next interval is measured.
        runToEnd(*scheduler, push->disconnect());
    }
}

TEST_F(ReverbPushTest, ANoticeWithDeeplyNestedDataIsDroppedAndTheConnectionCarriesOn)
{
    connectFully();
    // Covers both forms the data can take: nested directly in the frame, or hidden in a text that
    // would only show its depth when parsed in turn.
    for (const bool asText : {false, true}) {
        const int depth = 100000;
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        const std::string data = R"({"deep":)" + nested + "}";
        // Dumping the text as a JSON value quotes and escapes it, so the deep data arrives as a
        // string.
        const std::string frame = asText ? R"({"event":"some.other.event","data":)" + Json(data).dump() + "}"
                                         : R"({"event":"some.other.event","data":)" + data + "}";
        sockets.last().receive(QString::fromStdString(frame));
        scheduler->runPending();
    }
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(changes, QList<bool>({true})) << "a frame nobody needs does not end the connection";
    EXPECT_EQ(ReverbPush::payloadOf(Json{{"data", Json::parse(std::string(200, '[') + std::string(200, ']'))}}),
              Json::object());

    // An ordinary notice afterwards shows that the connection still delivers and has not merely
    // stayed open.
    say(Json{{"event", "print.queued"}, {"channel", "private-printers.7"}, {"data", "{}"}});
    EXPECT_EQ(events.size(), 1);
}

TEST_F(ReverbPushTest, NullChannelAndNullSocketIdReadAsMissing)
{
    // A notice whose channel is null is matched as one without a channel.
    connectFully();
    say(Json{{"event", "print.queued"}, {"channel", nullptr}, {"data", "{}"}});
    // Treating null as a channel of the wrong type would drop this notice, so one event proves
    // that it took the path for a missing channel.
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().first, RealtimePurpose::print);
    // Ends the first connection, so that the failure checked below belongs to a fresh attempt.
    runToEnd(*scheduler, push->disconnect());

    // A socket id that is null is a missing one: the connection fails at once instead of timing out.
    startConnect();
    say(established(Json{{"socket_id", nullptr}}));
    EXPECT_EQ(debug.linesStartingWith("ReverbPush failing connection"),
              QStringList({"ReverbPush failing connection: connection_established carried no socket_id"}));
}
