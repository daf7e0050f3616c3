// The API client against the reference business server over real HTTP on loopback: what the server
// answers (or is made to answer through its fault injection) is what the client reports.

#include "bridge/core/scheduler.h"
#include "bridge/models/json_read.h"
#include "bridge/server/bridge_api_client.h"
#include "bridge/server/bridge_api_exception.h"
#include "devserver/devserver_harness.h"
#include "server/bridge_api_rejections.h"
#include "support/virtual_time.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;
using namespace apiRejections;

namespace {

// Gives each test its own server and a client that was paired through the real redeem call, so the
// token in use is one the server issued itself. A test that needs a different token or timeout
// builds its own client against baseUrl().
class BridgeApiClientDevServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pairing needs a code from the admin interface first. If the answer has no "code",
        // value() falls back to an empty string and the redeem below is what fails.
        const json code = h.call("POST", "/admin/pairing-codes").json;
        const PairingResult paired = finishOnEventLoop(BridgeApiClient::redeem(
            QString::fromStdString(code.value("code", std::string())), QStringLiteral("Front till"), baseUrl()));
        token = paired.token;
        // A fatal failure in SetUp() keeps the test body from running, so no test dereferences a
        // client that was not created. TearDown() still runs, and resetting the null pointer there
        // does nothing.
        ASSERT_FALSE(token.isEmpty());
        client = std::make_unique<BridgeApiClient>(baseUrl(), token);
    }

    void TearDown() override
    {
        // The order matters: destroying the client can leave work for the event loop, which
        // processEvents() runs. That call does not carry out deferred deletions, so they are sent
        // explicitly afterwards.
        client.reset();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString baseUrl() const { return h.server.url().toString(); }

    // Puts a fault on one bridge API path; it stays until the test ends.
    void inject(json fault) { ASSERT_EQ(h.call("POST", "/admin/faults", fault).status, 201) << fault.dump(); }

    // Declared before the client, so it is destroyed after it; the server outlives the client even
    // without the reset in TearDown().
    DevServerHarness h;
    QString token;
    std::unique_ptr<BridgeApiClient> client;
};

} // namespace

TEST_F(BridgeApiClientDevServerTest, InjectedRefusalsAreReportedAsFromAnyServer)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every round uses the same path, and earlier faults are still in place, so the newest one
        // has to win. If an older one answered, the status would not match the current case.
        inject({{"path", "/api/bridge/session"},
                {"status", c.status},
                {"body", c.body.toStdString()},
                {"content_type", c.contentType.toStdString()}});
        expectReported(c, apiFailureOf(client->session()));
    }
}

TEST_F(BridgeApiClientDevServerTest, TheFaultInjectionsOwnPageAndMessageFormsAreReportedTheSame)
{
    // The faults here name a page or a message and leave the body to the server, so the body and
    // content type in the expected case stay empty. An HTML page has no message to pass on and
    // gives the general texts. With 401 and 403 the server's message is kept in the error but the
    // user sees notAuthorised, while a 422 message is shown as it is.
    const struct {
        json fault;
        Case expected;
    } forms[] = {
        {{{"status", 502}, {"html", true}}, {"error page", 502, {}, {}, rejected, 502, serverProblem}},
        {{{"status", 401}, {"message", "Token revoked."}},
         {"token refused", 401, {}, {}, "Token revoked.", 401, notAuthorised}},
        {{{"status", 403}, {"message", "Device disabled."}},
         {"device disabled", 403, {}, {}, "Device disabled.", 403, notAuthorised}},
        {{{"status", 422}, {"message", "Printer is archived."}},
         {"unprocessable", 422, {}, {}, "Printer is archived.", 422, "Printer is archived."}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.expected.name);
        // The table is const, so the path is added to a copy.
        json fault = form.fault;
        fault["path"] = "/api/bridge/session";
        inject(fault);
        expectReported(form.expected, apiFailureOf(client->session()));
    }
}

TEST_F(BridgeApiClientDevServerTest, TheServersOwnRefusalsReachTheCallerWithTheirMessages)
{
    h.addPrinter(1);
    const int job = h.queueJob(1);
    // The pull claims the job, which comes before the acknowledgement in the normal course of a
    // job. The first ack settles it as printed and sets up the conflict tested further down.
    ASSERT_EQ(finishOnEventLoop(client->pull({1})).size(), 1);
    finishOnEventLoop(client->ackJob(job, true));

    const auto unknownJob = apiFailureOf(client->ackJob(999, true));
    ASSERT_TRUE(unknownJob.has_value());
    EXPECT_EQ(unknownJob->statusCode, 404);
    EXPECT_EQ(unknownJob->displayMessage(), QStringLiteral("There is no print job 999."));

    // A second ack for the same job, this time reporting a failure, is refused with 409. The job's
    // state is read back to show that the first result stands.
    const auto twice = apiFailureOf(client->ackJob(job, false, QStringLiteral("Paper out")));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->statusCode, 409);
    EXPECT_EQ(twice->message, QStringLiteral("Print job %1 was already acknowledged.").arg(job));
    EXPECT_EQ(h.job(job)["state"], "printed") << "the late failure changed nothing";

    // The address is right and only the token is unknown, so the 401 comes from the server's own
    // token check and not from an injected fault.
    BridgeApiClient stranger(baseUrl(), QStringLiteral("not-a-device-token"));
    const auto unpaired = apiFailureOf(stranger.printers());
    ASSERT_TRUE(unpaired.has_value());
    EXPECT_EQ(unpaired->statusCode, 401);
    EXPECT_EQ(unpaired->message, QStringLiteral("This device is not paired, or its token was revoked."));
    EXPECT_EQ(unpaired->displayMessage(), notAuthorised);
}

TEST_F(BridgeApiClientDevServerTest, ASilentServerTimesOutWithinTheBoundAndTheNextRequestGoesThrough)
{
    // With "times" set to 1 only the first request is left without an answer; the second one at
    // the end of the test gets the real session.
    inject({{"path", "/api/bridge/session"}, {"silent", true}, {"times", 1}});
    BridgeApiClient impatient(baseUrl(), token, Scheduler::system(), 300ms);

    QElapsedTimer clock;
    clock.start();
    const auto error = apiFailureOf(impatient.session());
    const qint64 waitedMs = clock.elapsed();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, unreachable);
    // No answer arrived, so there is no status to report. The timeout itself is kept as the cause,
    // while the message stays the same as for an unreachable server.
    EXPECT_FALSE(error->statusCode.has_value());
    EXPECT_EQ(error->displayMessage(), unreachable);
    EXPECT_EQ(error->toString(), QStringLiteral("BridgeApiException: ") + unreachable);
    ASSERT_TRUE(error->cause);
    EXPECT_THROW(std::rethrow_exception(error->cause), TimeoutError);
    // The limit is 300 ms. The lower bound leaves 50 ms for a timer that fires early, and the
    // upper one leaves 600 ms for a slow machine.
    EXPECT_GE(waitedMs, 250);
    EXPECT_LT(waitedMs, 900);

    // The same client is used again on purpose: a timed-out request must not leave it unusable.
    EXPECT_EQ(finishOnEventLoop(impatient.session()).deviceName, QStringLiteral("Front till"));
}

TEST_F(BridgeApiClientDevServerTest, SuccessfulAnswersThatAreNotObjectsCountAsEmpty)
{
    h.addPrinter(1);
    // Sets a policy that differs from the 300 seconds injected below, and the two calls after it
    // make the client store 60 s and 10 s. Without a stored policy the last check could not tell
    // "kept" from "never set".
    ASSERT_EQ(h.call("PUT", "/admin/poll", {{"interval_seconds", 60}, {"interval_seconds_no_push", 10}}).status, 200);
    ASSERT_EQ(finishOnEventLoop(client->printers()).size(), 1);
    ASSERT_EQ(client->poll(), PollPolicy(60s, 10s));

    inject({{"path", "/api/bridge/session"}, {"status", 200}, {"body", ""}, {"content_type", "application/json"}});
    const BridgeSession session = finishOnEventLoop(client->session());
    EXPECT_EQ(session.deviceName, QString());
    EXPECT_EQ(session.profileName, QString());
    EXPECT_EQ(session.userName, QString());
    EXPECT_TRUE(session.capabilities.isEmpty());
    EXPECT_FALSE(session.realtime.has_value());

    // The body is valid JSON but a list at the top level, so neither the printer nor the poll
    // entry inside it may be picked up. Reading the entry would change the interval from 60 to 300
    // seconds.
    inject({{"path", "/api/bridge/printers"},
            {"status", 200},
            {"body", R"([{"id": 1, "name": "Kitchen"}, {"poll": {"interval_seconds": 300}}])"},
            {"content_type", "application/json"}});
    EXPECT_TRUE(finishOnEventLoop(client->printers()).isEmpty());
    EXPECT_EQ(client->poll(), PollPolicy(60s, 10s));
}

TEST_F(BridgeApiClientDevServerTest, ARealCodeIsRedeemedWith201AndWorksOnlyOnce)
{
    const QString code = h.newPairingCode();

    const PairingResult result =
        finishOnEventLoop(BridgeApiClient::redeem(code, QStringLiteral("Back office"), baseUrl()));

    EXPECT_EQ(result.deviceName, QStringLiteral("Back office"));
    // Redeeming a second code creates another device with its own token; the fixture's pairing is
    // not reused.
    EXPECT_NE(result.token, token);
    BridgeApiClient backOffice(baseUrl(), result.token);
    const BridgeSession session = finishOnEventLoop(backOffice.session());
    EXPECT_EQ(session.deviceName, QStringLiteral("Back office"));
    EXPECT_EQ(session.capabilities, QStringList({QStringLiteral("print_relay"), QStringLiteral("background")}));

    // The code was used up by the first redeem, so the same call now ends in 422, and the server's
    // text is what the user sees.
    const auto again = apiFailureOf(BridgeApiClient::redeem(code, QStringLiteral("Back office"), baseUrl()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->statusCode, 422);
    EXPECT_EQ(again->displayMessage(), QStringLiteral("That pairing code is not valid or has expired."));
}

TEST_F(BridgeApiClientDevServerTest, SessionPrintersPullAndAcksAsTheServerRecordsThem)
{
    ASSERT_EQ(h.call("POST", "/admin/printers",
                     {{"id", 1}, {"name", "Kitchen"}, {"outlet_id", 4}, {"ip", "192.168.1.50"}, {"paper_width_mm", 80}})
                  .status,
              201);
    // This printer has no IP address, which is why isNetworked() is expected to be false for it
    // further down.
    ASSERT_EQ(h.call("POST", "/admin/printers", {{"id", 2}, {"name", "Office"}, {"paper_width_mm", 58}}).status, 201);
    ASSERT_EQ(h.call("PUT", "/admin/poll", {{"interval_seconds", 45}, {"interval_seconds_no_push", 8}}).status, 200);
    // The length is given because the data ends in a NUL byte, which a plain C string would lose:
    // 2 bytes, 10 of text, the newline and 3 more make 16. The comparison after the pull then
    // covers binary data as well as text.
    const QByteArray receipt("\x1b@Thank you!\n\x1dV\x00", 16);
    const int printed = h.queueJob(1, receipt.toBase64().toStdString());
    const int failed = h.queueJob(1, "G0A=");
    const int handedBack = h.queueJob(1, "G0A=");
    // Serves as the control: the pull names printer 1 alone, so this job must still be queued
    // afterwards.
    const int otherPrinter = h.queueJob(2, "G0A=");

    const BridgeSession session = finishOnEventLoop(client->session());
    EXPECT_EQ(session.deviceName, QStringLiteral("Front till"));
    EXPECT_EQ(session.capabilities, QStringList({QStringLiteral("print_relay"), QStringLiteral("background")}));
    EXPECT_EQ(session.profileName, h.server.state().profileName);
    EXPECT_EQ(session.userName, h.server.state().userName);
    EXPECT_FALSE(session.realtime.has_value());

    const QList<BridgePrinter> printers = finishOnEventLoop(client->printers());
    ASSERT_EQ(printers.size(), 2);
    EXPECT_EQ(printers[0].id, 1);
    EXPECT_EQ(printers[0].name, QStringLiteral("Kitchen"));
    EXPECT_EQ(printers[0].outletId, 4);
    EXPECT_EQ(printers[0].ip, QStringLiteral("192.168.1.50"));
    EXPECT_TRUE(printers[0].isNetworked());
    EXPECT_EQ(printers[1].paperWidthMm, 58);
    EXPECT_FALSE(printers[1].isNetworked());
    EXPECT_EQ(client->poll(), PollPolicy(45s, 8s));

    const QList<PulledJob> pulled = finishOnEventLoop(client->pull({1}));
    ASSERT_EQ(pulled.size(), 3);
    QList<PrintJob> jobs;
    for (const PulledJob &job : pulled) {
        // A pulled entry can also be an unreadable job, so the type is asserted before std::get,
        // which would throw on the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<PrintJob>(job));
        jobs.append(std::get<PrintJob>(job));
    }
    EXPECT_EQ(jobs[0].id, printed);
    EXPECT_EQ(jobs[0].printerId, 1);
    EXPECT_EQ(jobs[0].printerIp, QStringLiteral("192.168.1.50"));
    EXPECT_EQ(jobs[0].bytes(), receipt);
    EXPECT_EQ(jobs[1].id, failed);
    EXPECT_EQ(jobs[2].id, handedBack);
    for (const int id : {printed, failed, handedBack})
        EXPECT_EQ(h.job(id)["state"], "claimed") << id;
    EXPECT_EQ(h.job(otherPrinter)["state"], "queued") << "only the reachable printers' jobs are claimed";

    finishOnEventLoop(client->ackJob(printed, true));
    finishOnEventLoop(client->ackJob(failed, false, QStringLiteral("Paper out — «ticket» 7")));
    // The last argument marks the printer as unreachable. It is what separates this ack from the
    // failed one before it: the job returns to "queued" instead of ending as "failed".
    finishOnEventLoop(client->ackJob(handedBack, false, QStringLiteral("Printer unreachable from this device."), true));

    EXPECT_EQ(h.job(printed)["state"], "printed");
    EXPECT_TRUE(h.job(printed)["error"].is_null());
    EXPECT_EQ(h.job(failed)["state"], "failed");
    EXPECT_EQ(h.job(failed)["error"], "Paper out — «ticket» 7");
    EXPECT_EQ(h.job(handedBack)["state"], "queued") << "an unreachable printer hands the job back";
    EXPECT_TRUE(finishOnEventLoop(client->pull({1})).isEmpty())
        << "not offered again to the device that handed it back";

    // Must come last, because it makes the token invalid for every call that follows on this
    // client.
    finishOnEventLoop(client->revoke());
    const auto afterRevoke = apiFailureOf(client->session());
    ASSERT_TRUE(afterRevoke.has_value());
    EXPECT_EQ(afterRevoke->statusCode, 401);
    EXPECT_EQ(afterRevoke->displayMessage(), notAuthorised);
}

TEST_F(BridgeApiClientDevServerTest, AnAbsurdlyNestedCapabilityFailsTheSessionInsteadOfTheProcess)
{
    // Far deeper than the stack allows recursion for; an answer like this must be refused, not crash.
    constexpr int depth = 200000;
    // The brackets balance, 200000 opening and 200000 closing, so the body is well-formed and only
    // its depth is unusual.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    inject({{"path", "/api/bridge/session"},
            {"status", 200},
            {"body", R"({"device": {"name": "Front till", "capabilities": ["print_relay", )" + nested + "]}}"},
            {"content_type", "application/json"}});

    // The answer is not treated as empty, as malformed bodies are; the caller gets a type error it
    // can catch.
    EXPECT_THROW(finishOnEventLoop(client->session()), JsonTypeError);
}
