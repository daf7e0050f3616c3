/*
 * Checks what the API client puts on the wire and how it reports answers, failures and missing
 * answers, using a scripted HTTP server on loopback. A test scripts the answer first, then either
 * runs a call to its end on the event loop or holds it as a Started while it releases the answer,
 * moves the clock or closes the client. Results are compared together with the requests the server
 * recorded. For pending calls the order counts: waitForRequests() must confirm that the request
 * has arrived before anything is done to it. Timeouts run on a virtual scheduler, so twelve
 * seconds pass without waiting.
 */
#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/models/json_read.h"
#include "bridge/server/bridge_api_client.h"
#include "bridge/server/bridge_api_exception.h"
#include "plugins/app_info/platform_name.h"
#include "support/http_script_server.h"
#include "support/http_tls_identity.h"
#include "support/virtual_scheduler.h"
#include "server/bridge_api_rejections.h"
#include "support/virtual_time.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSysInfo>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Kind = HttpScriptedAnswer::Kind;
using namespace apiRejections;

namespace {

const QString deviceToken = QStringLiteral("dev-token-5f1c9a");

// A loopback port nobody listens on.
quint16 closedServerPort()
{
    // Listening on port 0 lets the system choose a free port. Once the probe is closed nothing
    // listens there, and a connection to that number is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A request that got no usable answer, for the reason `text` says.
void expectNoAnswer(const std::optional<BridgeApiException> &error, const QString &text)
{
    // Guards the dereferences below. A fatal failure leaves only this helper, so the calling test
    // carries on after it.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, text);
    // The missing status is what tells "no usable answer" apart from a refusal, which carries the
    // server's status code.
    EXPECT_FALSE(error->statusCode.has_value());
    EXPECT_EQ(error->displayMessage(), text);
    EXPECT_EQ(error->toString(), QStringLiteral("BridgeApiException: ") + text);
    EXPECT_TRUE(error->cause);
}

// For the failures that share the general unreachable text; redirects and certificate errors have
// their own wording and call expectNoAnswer() directly.
void expectUnreachable(const std::optional<BridgeApiException> &error)
{
    expectNoAnswer(error, unreachable);
}

class BridgeApiClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Nothing may be left running into the next test: finish aborts and deferred deletions.
        QCoreApplication::processEvents();
        // processEvents() does not carry out deferred deletions, so they need this separate call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Must be declared before the client, whose initialiser asks it for the base URL; it is also
    // destroyed after the client for the same reason.
    HttpScriptServer server;
    BridgeApiClient client{server.baseUrl(), deviceToken};
};

} // namespace

TEST_F(BridgeApiClientTest, SessionIsAGetUnderTheBridgePathWithTheTokenAndJsonHeaders)
{
    server.answerAlways(HttpScriptedAnswer::json(
        200, R"({"device": {"name": "Front till", "profile": {"name": "Main street"}}, "user": {"name": "Robin"}})"));
    // A base URL with a path of its own must keep it: "/shop" is put in front of
    // "/api/bridge/session" and not replaced by it.
    BridgeApiClient underPath(server.baseUrl() + QStringLiteral("/shop"), deviceToken);

    const BridgeSession session = finishOnEventLoop(underPath.session());

    EXPECT_EQ(session.deviceName, QStringLiteral("Front till"));
    EXPECT_EQ(session.profileName, QStringLiteral("Main street"));
    EXPECT_EQ(session.userName, QStringLiteral("Robin"));
    ASSERT_EQ(server.requests().size(), 1);
    const HttpRecordedRequest &request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/shop/api/bridge/session");
    EXPECT_EQ(request.header("X-Bridge-Token"), deviceToken.toUtf8());
    EXPECT_EQ(request.header("Accept"), "application/json");
    // The header is sent although a GET has no body, so all requests carry the same set.
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_FALSE(request.hasHeader("Cookie"));
    EXPECT_EQ(underPath.baseUrl(), server.baseUrl() + QStringLiteral("/shop"));
    EXPECT_EQ(underPath.token(), deviceToken);
}

TEST_F(BridgeApiClientTest, RefusalsCarryTheServersTextMessageAndTheStatusOrCountAsNoAnswer)
{
    // The table is the one the development server test uses too, so both servers are held to the
    // same expectations.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.answerAlways(HttpScriptedAnswer::text(c.status, c.contentType, c.body));
        expectReported(c, apiFailureOf(client.session()));
    }
}

TEST_F(BridgeApiClientTest, ASuccessfulAnswerThatIsNotAJsonObjectCountsAsEmpty)
{
    // All of these arrive completely with status 200, and only their content is unusable, even the
    // object that breaks off after "device". That makes them an empty session and not an error; a
    // body cut short on the connection is treated differently, as
    // NoUsableAnswerMeansTheServerCouldNotBeReached shows.
    for (const QByteArray body : {"", " \r\n\t", "not json", "[1, 2]", "\"text\"", "null", R"({"device": )"}) {
        SCOPED_TRACE(body.toStdString());
        server.answerAlways(HttpScriptedAnswer::text(200, "application/json", body));
        const BridgeSession session = finishOnEventLoop(client.session());
        EXPECT_EQ(session.deviceName, QString());
        EXPECT_EQ(session.profileName, QString());
        EXPECT_EQ(session.userName, QString());
        EXPECT_TRUE(session.capabilities.isEmpty());
        EXPECT_FALSE(session.realtime.has_value());
    }
}

TEST_F(BridgeApiClientTest, PrintersKeepThePollPolicyOfTheLastAnswerThatCarriedOne)
{
    // Before any answer has carried a policy there is none, and the client does not make up a
    // default.
    EXPECT_FALSE(client.poll().has_value());

    server.answerAlways(HttpScriptedAnswer::json(200, R"({
        "printers": [{"id": 1, "name": "Kitchen", "ip": "10.0.0.9"}, {"id": 2, "name": "Bar"}],
        "poll": {"interval_seconds": 60, "interval_seconds_no_push": 10}})"));
    const QList<BridgePrinter> printers = finishOnEventLoop(client.printers());
    ASSERT_EQ(printers.size(), 2);
    EXPECT_EQ(printers[0].name, QStringLiteral("Kitchen"));
    EXPECT_EQ(printers[1].id, 2);
    EXPECT_EQ(client.poll(), PollPolicy(60s, 10s));

    // A list at the top level, an object without "poll" and a null "poll" all count as carrying no
    // policy, so the 60 and 10 seconds from the first answer must survive each of them.
    for (const QByteArray body : {R"([{"id": 3}])", R"({"printers": [{"id": 3}]})", R"({"poll": null})"}) {
        SCOPED_TRACE(body.toStdString());
        server.answerAlways(HttpScriptedAnswer::json(200, body));
        (void)finishOnEventLoop(client.printers());
        EXPECT_EQ(client.poll(), PollPolicy(60s, 10s));
    }
    // The list holds something that looks like a printer, but without the enclosing object it is
    // not read as one.
    server.answerAlways(HttpScriptedAnswer::json(200, "[{\"id\": 3}]"));
    EXPECT_TRUE(finishOnEventLoop(client.printers()).isEmpty());
}

TEST_F(BridgeApiClientTest, WronglyShapedListAnswersFailWithATypeErrorAfterThePollPolicyWasRead)
{
    // The policy is read before the printers, so the first two rows store it although the call
    // then fails: 300 s in the first and 90 s in the second, with 20 s filled in for the missing
    // no-push interval. In the last two rows the policy itself has the wrong shape, so nothing is
    // stored. The string "3" is not accepted as an id.
    const struct {
        QByteArray body;
        std::optional<PollPolicy> pollAfter;
    } cases[] = {
        {R"({"poll": {"interval_seconds": 300}, "printers": [{"id": "3"}]})", PollPolicy(300s, 20s)},
        {R"({"poll": {"interval_seconds": 90}, "printers": [{"id": 1}, 7]})", PollPolicy(90s, 20s)},
        {R"({"printers": {"id": 1}})", std::nullopt},
        {R"({"poll": "fast", "printers": []})", std::nullopt},
        {R"({"poll": [60, 10]})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // A new client for each row, because a policy kept from an earlier row would hide the
        // cases where none may be stored.
        BridgeApiClient fresh(server.baseUrl(), deviceToken);
        server.answerAlways(HttpScriptedAnswer::json(200, c.body));
        EXPECT_THROW(finishOnEventLoop(fresh.printers()), JsonTypeError);
        EXPECT_EQ(fresh.poll(), c.pollAfter);
    }
}

TEST_F(BridgeApiClientTest, PullPostsTheReachablePrinterIdsWithALimitOfFive)
{
    server.answerAlways(HttpScriptedAnswer::json(200, R"({
        "jobs": [{"id": 41, "printer": {"id": 3, "ip": "10.0.0.9"}, "escpos": "QQ=="}, {"id": 42}],
        "poll": {"interval_seconds": 45, "interval_seconds_no_push": 8}})"));

    const QList<PulledJob> jobs = finishOnEventLoop(client.pull({3, 8}));

    // The second job has nothing but an id and still counts as readable; the other fields are
    // optional.
    ASSERT_EQ(jobs.size(), 2);
    ASSERT_TRUE(std::holds_alternative<PrintJob>(jobs[0]) && std::holds_alternative<PrintJob>(jobs[1]));
    EXPECT_EQ(std::get<PrintJob>(jobs[0]).id, 41);
    EXPECT_EQ(std::get<PrintJob>(jobs[0]).printerIp, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(std::get<PrintJob>(jobs[1]).id, 42);
    EXPECT_EQ(client.poll(), PollPolicy(45s, 8s));
    const HttpRecordedRequest &request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/bridge/print/pull");
    // Compared as exact text, so the key order and the compact form are part of what is checked.
    EXPECT_EQ(request.body, R"({"reachable_printer_ids":[3,8],"limit":5})");
    EXPECT_EQ(request.header("X-Bridge-Token"), deviceToken.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    server.answerAlways(HttpScriptedAnswer::json(200, "{}"));
    // An empty list of printers is still sent to the server, and an answer without "jobs" gives an
    // empty result and no error.
    EXPECT_TRUE(finishOnEventLoop(client.pull({})).isEmpty());
    EXPECT_EQ(server.requests().at(1).body, R"({"reachable_printer_ids":[],"limit":5})");
}

TEST_F(BridgeApiClientTest, AJobThatCannotBeReadComesAloneWithItsIdWhenThatReads)
{
    // One bad entry must not cost the others. Entries 1 and 6 have a valid id and are readable.
    // The second has no id, the fourth has text for one and the fifth is not an object, so these
    // come back without an id. The third fails on its printer, but its id 3 can still be read and
    // is passed on.
    server.answerAlways(HttpScriptedAnswer::json(200, R"({"jobs": [
        {"id": 1}, {"escpos": "QQ=="}, {"id": 3, "printer": "kitchen"}, {"id": "four", "copies": "x"}, 7, {"id": 8}]})"));
    const QList<PulledJob> jobs = finishOnEventLoop(client.pull({1}));

    ASSERT_EQ(jobs.size(), 6);
    const struct {
        std::optional<qint64> readableId;
        std::optional<qint64> unreadableId;
    } expected[] = {{1, std::nullopt},
                    {std::nullopt, std::nullopt},
                    {std::nullopt, 3},
                    {std::nullopt, std::nullopt},
                    {std::nullopt, std::nullopt},
                    {8, std::nullopt}};
    // The results keep the order and number of the entries, so position i in the answer is
    // compared with position i in the table.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        if (expected[i].readableId) {
            ASSERT_TRUE(std::holds_alternative<PrintJob>(jobs[i]));
            EXPECT_EQ(std::get<PrintJob>(jobs[i]).id, *expected[i].readableId);
        } else {
            ASSERT_TRUE(std::holds_alternative<UnreadableJob>(jobs[i]));
            EXPECT_EQ(std::get<UnreadableJob>(jobs[i]).id, expected[i].unreadableId);
            EXPECT_FALSE(std::get<UnreadableJob>(jobs[i]).reason.isEmpty());
        }
    }

    server.answerAlways(HttpScriptedAnswer::json(200, R"({"jobs": {"id": 1}})"));
    EXPECT_THROW(finishOnEventLoop(client.pull({1})), JsonTypeError)
        << "a \"jobs\" that is not a list fails the whole pull";
}

TEST_F(BridgeApiClientTest, AckJobSendsOnlyTheKeysItHasInTheirOrder)
{
    // The error appears only when one is given, and "unreachable" only when it is true, so a plain
    // success is reduced to a single key. The last row shows that the two are independent: the
    // flag is sent without an error text.
    const struct {
        bool success;
        std::optional<QString> error;
        bool unreachable;
        QByteArray body;
    } cases[] = {
        {true, std::nullopt, false, R"({"success":true})"},
        {false, QStringLiteral("Printer unreachable from this device."), true,
         R"({"success":false,"error":"Printer unreachable from this device.","unreachable":true})"},
        {false, QStringLiteral("Paper out — «ticket» 7"), false,
         R"({"success":false,"error":"Paper out — «ticket» 7"})"},
        {false, std::nullopt, true, R"({"success":false,"unreachable":true})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // The server keeps its requests over all rows, so the count is taken first; exactly one
        // more proves that the ack was sent once and that last() is this row's request.
        const qsizetype before = server.requests().size();
        finishOnEventLoop(client.ackJob(7, c.success, c.error, c.unreachable));
        ASSERT_EQ(server.requests().size(), before + 1);
        const HttpRecordedRequest &request = server.requests().last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/bridge/print/jobs/7/ack");
        EXPECT_EQ(request.body, c.body);
    }
}

TEST_F(BridgeApiClientTest, RevokePostsAnEmptyObject)
{
    finishOnEventLoop(client.revoke());
    const HttpRecordedRequest &request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/bridge/revoke");
    // The body is an empty object, not an empty string.
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.header("X-Bridge-Token"), deviceToken.toUtf8());
}

TEST_F(BridgeApiClientTest, NoUsableAnswerMeansTheServerCouldNotBeReached)
{
    const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(closedServerPort());
    // The first six rows never get as far as the script server, so their answer is left empty. The
    // others reach it and get something that is not a complete HTTP answer. In the last one the
    // header promises 100 bytes and only 10 follow, so the status 200 does not help.
    const struct {
        const char *name;
        QString baseUrl;
        HttpScriptedAnswer answer;
    } cases[] = {
        {"connection refused", refused, {}},
        {"not an address", QStringLiteral("not a server"), {}},
        {"empty address", QString(), {}},
        {"no host", QStringLiteral("http://"), {}},
        {"a file", QStringLiteral("file:///etc"), {}},
        {"another protocol", QStringLiteral("ftp://127.0.0.1"), {}},
        {"hung up", server.baseUrl(), HttpScriptedAnswer::of(Kind::hangUp)},
        {"not HTTP", server.baseUrl(), HttpScriptedAnswer::of(Kind::raw, "hello there\r\n\r\n")},
        {"body cut short", server.baseUrl(),
         HttpScriptedAnswer::of(Kind::raw, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"device\":")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.answerAlways(c.answer);
        BridgeApiClient other(c.baseUrl, deviceToken);
        expectUnreachable(apiFailureOf(other.session()));
        // Repeated with a POST, since a request with a body has to report the failure in the same
        // way.
        expectUnreachable(apiFailureOf(other.ackJob(1, true)));
    }
}

TEST_F(BridgeApiClientTest, TheTokenIsNotCarriedToAnotherOriginByARedirect)
{
    // A second server on its own port is a different origin even though the host is the same, and
    // its record shows whether anything was sent there.
    HttpScriptServer elsewhere;
    const QByteArray location = elsewhere.baseUrl().toUtf8() + "/api/bridge/session";
    server.answerAlways(HttpScriptedAnswer::of(Kind::raw, "HTTP/1.1 302 Found\r\nLocation: " + location +
                                                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));

    expectNoAnswer(apiFailureOf(client.session()),
                   QStringLiteral("The server redirected to another address; the bridge does not follow it."));
    // One request here and none at the other server: the redirect was neither followed nor
    // retried.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(BridgeApiClientTest, CertificateErrorsAreNeverIgnored)
{
    HttpScriptServer tlsServer(makeHttpTlsTestServer());
    ASSERT_TRUE(tlsServer.baseUrl().startsWith(QStringLiteral("https://")));
    BridgeApiClient overTls(tlsServer.baseUrl(), deviceToken);

    expectNoAnswer(apiFailureOf(overTls.session()),
                   QStringLiteral("The server's certificate is not trusted (self-signed): 127.0.0.1."));
    // The connection fails during the TLS handshake, before any HTTP is sent, so the token never
    // left the client.
    EXPECT_TRUE(tlsServer.requests().isEmpty());

    // The same server is fine once its certificate is trusted: the refusal above was the certificate's.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(httpTlsTestCertificate());
    // The default configuration applies to the whole process. The client below is created while
    // the trusting one is set, and the original is put back straight after the call, or later
    // tests would accept this certificate too.
    QSslConfiguration::setDefaultConfiguration(trusting);
    BridgeApiClient trusted(tlsServer.baseUrl(), deviceToken);
    const auto error = apiFailureOf(trusted.session());
    QSslConfiguration::setDefaultConfiguration(original);
    EXPECT_FALSE(error.has_value()) << (error ? error->toString().toStdString() : "");
    // The one request on record is the trusted client's; the refused attempt added none.
    EXPECT_EQ(tlsServer.requests().size(), 1);
}

TEST_F(BridgeApiClientTest, ARequestWithoutACompleteAnswerTimesOutAfterTwelveSecondsAndIsAborted)
{
    // The second kind sends its headers and then stops, which shows that the limit covers the
    // whole answer and is not lifted by the first bytes.
    for (const Kind kind : {Kind::silent, Kind::headersThenStall}) {
        SCOPED_TRACE(int(kind));
        auto scheduler = std::make_shared<VirtualScheduler>();
        BridgeApiClient timed(server.baseUrl(), deviceToken, scheduler);
        server.answerAlways(HttpScriptedAnswer::of(kind, R"({"device": {"name": "Front till"}})"));
        const qsizetype before = server.requests().size();

        Started<BridgeSession> started(timed.session());
        // The request travels over a real socket while the clock is virtual, so the test waits for
        // it to arrive before it moves the time. Requests from the earlier round are still
        // counted, hence before + 1.
        ASSERT_TRUE(server.waitForRequests(int(before) + 1));
        // Pins the limit to the millisecond: after 11999 ms the call is still pending, and one
        // more makes 12000 and ends it.
        scheduler->advance(11999ms);
        EXPECT_FALSE(started.isDone());
        scheduler->advance(1ms);
        ASSERT_TRUE(started.isDone());

        std::optional<BridgeApiException> error;
        try {
            (void)started.result();
        } catch (const BridgeApiException &e) {
            error = e;
        }
        expectUnreachable(error);
        EXPECT_THROW(std::rethrow_exception(error->cause), TimeoutError);
        // Reporting the timeout is not enough; the connection must be dropped as well.
        EXPECT_TRUE(server.waitForAllClosed());
    }
}

TEST_F(BridgeApiClientTest, ClosingFailsTheRequestsInFlightAndEveryLaterOne)
{
    server.answerAlways(HttpScriptedAnswer::of(Kind::hold));
    Started<BridgeSession> inFlight(client.session());
    ASSERT_TRUE(server.waitForRequests(1));

    client.close();
    EXPECT_FALSE(inFlight.isDone()); // callers resume from the event loop, not inside close()
    // One pass of the event loop is enough to resume the caller with its error.
    QCoreApplication::processEvents();
    ASSERT_TRUE(inFlight.isDone());
    std::optional<BridgeApiException> error;
    try {
        (void)inFlight.result();
    } catch (const BridgeApiException &e) {
        error = e;
    }
    expectUnreachable(error);
    EXPECT_TRUE(server.waitForAllClosed());

    // From here on the server would answer successfully, so the failures below can only come from
    // the closed client. The request count staying at 1 confirms that nothing is sent any more.
    server.answerAlways(HttpScriptedAnswer::json(200, "{}"));
    expectUnreachable(apiFailureOf(client.session()));
    expectUnreachable(apiFailureOf(client.pull({1})));
    expectUnreachable(apiFailureOf(client.revoke()));
    EXPECT_EQ(server.requests().size(), 1);
    client.close(); // closing twice is harmless
}

TEST_F(BridgeApiClientTest, AnAnswerOnItsWayWhenTheClientClosesIsDropped)
{
    server.answerAlways(HttpScriptedAnswer::of(Kind::hold));
    Started<QList<BridgePrinter>> inFlight(client.printers());
    ASSERT_TRUE(server.waitForRequests(1));
    // The answer is released before close(), but the call has not finished with it yet; closing
    // has to win over an answer that is already under way.
    server.release(0, HttpScriptedAnswer::json(200, R"({"printers": [{"id": 1}], "poll": {"interval_seconds": 60}})"));
    client.close();
    ASSERT_TRUE(spinUntil([&] { return inFlight.isDone(); }));
    EXPECT_THROW((void)inFlight.result(), BridgeApiException);
    // The dropped answer carried a policy of 60 seconds, and that must not be stored either.
    EXPECT_FALSE(client.poll().has_value());
}

TEST_F(BridgeApiClientTest, DestroyingTheClientEndsItsRequestsInFlight)
{
    server.answerAlways(HttpScriptedAnswer::of(Kind::hold));
    auto doomed = std::make_unique<BridgeApiClient>(server.baseUrl(), deviceToken);
    Started<QList<PulledJob>> inFlight(doomed->pull({1}));
    ASSERT_TRUE(server.waitForRequests(1));

    doomed.reset();
    // The pending call outlives its client here and must still end with an error, or its caller
    // would wait for ever.
    ASSERT_TRUE(spinUntil([&] { return inFlight.isDone(); }));
    EXPECT_THROW((void)inFlight.result(), BridgeApiException);
}

TEST_F(BridgeApiClientTest, RequestsRunSideBySideAndTheLastPollPolicyToArriveWins)
{
    server.answerAlways(HttpScriptedAnswer::of(Kind::hold));
    Started<QList<BridgePrinter>> printers(client.printers());
    Started<QList<PulledJob>> jobs(client.pull({1}));
    ASSERT_TRUE(server.waitForRequests(2));
    // The two requests use separate connections and may arrive in either order, so the pull is
    // found by its path.
    const int pullIndex = server.requests()[0].path.endsWith("pull") ? 0 : 1;

    server.release(pullIndex,
                   HttpScriptedAnswer::json(200, R"({"jobs": [{"id": 5}], "poll": {"interval_seconds": 300}})"));
    ASSERT_TRUE(spinUntil([&] { return jobs.isDone(); }));
    EXPECT_FALSE(printers.isDone());
    EXPECT_EQ(client.poll(), PollPolicy(300s, 20s));

    // Only the printers request is still held by now, so index 0 has to mean that one whichever of
    // the two arrived first.
    server.release(0, HttpScriptedAnswer::json(200, R"({"printers": [], "poll": {"interval_seconds": 40}})"));
    ASSERT_TRUE(spinUntil([&] { return printers.isDone(); }));
    EXPECT_EQ(jobs.result().size(), 1);
    EXPECT_TRUE(printers.result().isEmpty());
    // printers() was started first but answered last, and its 40 seconds replace the 300 from the
    // pull: the order of arrival decides, not the order of sending.
    EXPECT_EQ(client.poll(), PollPolicy(40s, 20s));
}

TEST_F(BridgeApiClientTest, TheTokenAppearsInNoDebugLineAndNoErrorText)
{
    // Has to exist before the first request, so that the debug lines of all four failures are
    // caught.
    DebugCapture capture;
    QStringList texts;
    // Takes every text an error can give, the description of its cause included. A call that did
    // not fail adds nothing, which the count below would reveal.
    const auto collect = [&](const std::optional<BridgeApiException> &error) {
        if (!error)
            return;
        texts << error->message << error->toString() << error->displayMessage() << QString::fromUtf8(error->what());
        if (error->cause)
            texts << describeException(error->cause);
    };
    server.answerAlways(HttpScriptedAnswer::json(401, R"({"message": "Token revoked."})"));
    collect(apiFailureOf(client.session()));
    server.answerAlways(HttpScriptedAnswer::of(Kind::hangUp));
    collect(apiFailureOf(client.pull({1})));
    server.answerAlways(HttpScriptedAnswer::json(404, "<html>nope</html>"));
    collect(apiFailureOf(client.revoke()));
    BridgeApiClient refused(QStringLiteral("http://127.0.0.1:%1").arg(closedServerPort()), deviceToken);
    collect(apiFailureOf(refused.printers()));

    // Four errors with four texts each make 16, and the hung-up and the refused connection add one
    // cause each, which gives 18. The check keeps the loop from passing on an incomplete list.
    ASSERT_EQ(texts.size(), 18);
    for (const QString &text : texts + capture.lines())
        EXPECT_FALSE(text.contains(deviceToken)) << text.toStdString();
}

// Pairing.

TEST_F(BridgeApiClientTest, RedeemPostsTheCodeWithoutAnyTokenAndNamesThisPlatform)
{
    server.answerAlways(HttpScriptedAnswer::json(201, R"({"token": "issued-1", "device": {"name": "Till 2"}})"));

    const PairingResult result = finishOnEventLoop(
        BridgeApiClient::redeem(QStringLiteral("ABCD-1234"), QStringLiteral("Front till"), server.baseUrl()));

    EXPECT_EQ(result.token, QStringLiteral("issued-1"));
    // The name in the answer takes precedence over "Front till", the name that was sent.
    EXPECT_EQ(result.deviceName, QStringLiteral("Till 2"));
    const HttpRecordedRequest &request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/bridge/pair/redeem");
    EXPECT_FALSE(request.hasHeader("X-Bridge-Token"));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The expected text is put together around platformName(), so the exact comparison holds on
    // both platforms; the next check pins the name itself.
    EXPECT_EQ(request.body, QByteArray(R"({"code":"ABCD-1234","device_name":"Front till","platform":")") +
                                platformName().toUtf8() + R"(","capabilities":["print_relay","background"]})");
    EXPECT_EQ(platformName(),
              QSysInfo::kernelType() == QStringLiteral("darwin") ? QStringLiteral("macos") : QStringLiteral("linux"));
}

TEST_F(BridgeApiClientTest, RedeemAcceptsOnly200Or201AndFillsInWhatTheAnswerLacks)
{
    const QString sent = QStringLiteral("Front till");
    // Success depends on the status alone: 200 and 201 pass even without a token, which is then
    // empty, while 202 fails although it carries one. A missing or unusable device name is
    // replaced by the one that was sent. A token or an error message of the wrong type makes the
    // whole answer unusable, so it is reported as unreachable and without a status.
    const struct {
        int status;
        QByteArray body;
        QString token; // when it succeeds
        QString deviceName;
        QString message; // when it fails; "" for success
        std::optional<int> failedStatus;
    } cases[] = {
        {201, R"({"token": "t-1", "device": {"name": "Till 2"}})", "t-1", "Till 2", {}, {}},
        {200, R"({"token": "t-1"})", "t-1", sent, {}, {}},
        {200, R"({"token": "t-1", "device": null})", "t-1", sent, {}, {}},
        {200, R"({"token": "t-1", "device": {"id": 4}})", "t-1", sent, {}, {}},
        {200, R"({"device": {"name": "Till 2"}})", "", "Till 2", {}, {}},
        {200, "not json", "", sent, {}, {}},
        {204, "", {}, {}, "That pairing code did not work.", 204},
        {202, R"({"token": "t-1"})", {}, {}, "That pairing code did not work.", 202},
        {422, R"({"message": "That code has expired."})", {}, {}, "That code has expired.", 422},
        {500, "<html>oops</html>", {}, {}, "That pairing code did not work.", 500},
        {200, R"({"token": 7})", {}, {}, unreachable, std::nullopt},
        // A device name of the wrong shape never loses the token the server issued.
        {200, R"({"token": "t-1", "device": "Till 2"})", "t-1", sent, {}, {}},
        {200, R"({"token": "t-1", "device": {"name": 2}})", "t-1", sent, {}, {}},
        {201, R"({"token": "t-1", "device": {"name": {"first": "Till"}}})", "t-1", sent, {}, {}},
        {201, R"({"token": "t-1", "device": {"name": null}})", "t-1", sent, {}, {}},
        {404, R"({"message": false})", {}, {}, unreachable, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.toStdString());
        server.answerAlways(HttpScriptedAnswer::json(c.status, c.body));
        std::optional<PairingResult> result;
        std::optional<BridgeApiException> error;
        try {
            result = finishOnEventLoop(BridgeApiClient::redeem(QStringLiteral("ABCD"), sent, server.baseUrl()));
        } catch (const BridgeApiException &e) {
            error = e;
        }
        // An empty message in the table marks the rows that must succeed; the others must have
        // thrown.
        if (c.message.isEmpty()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->token, c.token);
            EXPECT_EQ(result->deviceName, c.deviceName);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->message, c.message);
            EXPECT_EQ(error->statusCode, c.failedStatus);
        }
    }
}

TEST_F(BridgeApiClientTest, ARedeemAnsweredWith204ShowsTheServerProblemText)
{
    server.answerAlways(HttpScriptedAnswer::json(204, ""));
    const auto error =
        apiFailureOf(BridgeApiClient::redeem(QStringLiteral("ABCD"), QStringLiteral("Till"), server.baseUrl()));
    ASSERT_TRUE(error.has_value());
    // The message of this error is about the pairing code, but the text shown to the user is the
    // general one for server problems.
    EXPECT_EQ(error->displayMessage(), serverProblem);
}

TEST_F(BridgeApiClientTest, RedeemWithoutAnAnswerCouldNotReachTheServer)
{
    // The second address has no scheme, so it is not a usable URL and fails in the same way as the
    // refused connection.
    for (const QString &address :
         {QStringLiteral("http://127.0.0.1:%1").arg(closedServerPort()), QStringLiteral("shop.test")}) {
        SCOPED_TRACE(address.toStdString());
        expectUnreachable(
            apiFailureOf(BridgeApiClient::redeem(QStringLiteral("ABCD"), QStringLiteral("Till"), address)));
    }

    // redeem() is called without a client object, so it takes the scheduler as an argument; its
    // limit is the same twelve seconds.
    auto scheduler = std::make_shared<VirtualScheduler>();
    server.answerAlways(HttpScriptedAnswer::of(Kind::silent));
    Started<PairingResult> started(
        BridgeApiClient::redeem(QStringLiteral("ABCD"), QStringLiteral("Till"), server.baseUrl(), scheduler));
    ASSERT_TRUE(server.waitForRequests(1));
    scheduler->advance(12s);
    ASSERT_TRUE(started.isDone());
    EXPECT_THROW((void)started.result(), BridgeApiException);
    EXPECT_TRUE(server.waitForAllClosed());
}
