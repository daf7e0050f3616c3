/*
 * Injects faults into a DevServer through /admin/faults and checks what a paired device then gets:
 * replaced statuses and bodies, silence, a dropped connection, a late answer, or refusals limited
 * by count or by time. The fixture adds printer 1 and pairs one device, whose token the pulls and
 * acknowledgements carry. A fault without a limit stays in force until it is cleared, so the steps
 * within a test depend on their order. Delays and stretches run on the harness's clock, which the
 * tests advance by hand to land just before and exactly on a limit.
 */
#include "devserver_harness.h"

#include "support/virtual_time.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const QString kPull = QStringLiteral("/api/bridge/print/pull");

class DevServerFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        h.addPrinter(1);
        token = h.pair();
    }

    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // without its fault and fails further down as well.
    void inject(const json &fault) { ASSERT_EQ(h.call("POST", "/admin/faults", fault).status, 201) << fault.dump(); }

    DevAnswer pull() { return h.call("POST", kPull, {{"reachable_printer_ids", {1}}, {"limit", 5}}, token); }

    DevServerHarness h;
    QString token;
};

} // namespace

TEST_F(DevServerFaults, InjectedStatusesAnswerInsteadOfTheRoute)
{
    struct Case {
        const char *name;
        json fault;
        int status;
        QByteArray contentType;
        // Compared as a prefix, so the HTML case needs only the start of its page.
        QByteArray bodyStart;
    };
    for (const Case &c : {
             Case{"status with a message",
                  {{"path", kPull.toStdString()}, {"status", 422}, {"message", "Outlet closed"}},
                  422,
                  "application/json",
                  R"({"message":"Outlet closed"})"},
             Case{"status without a message",
                  {{"path", kPull.toStdString()}, {"status", 500}},
                  500,
                  "application/json",
                  "{}"},
             Case{"HTML error page",
                  {{"path", kPull.toStdString()}, {"status", 502}, {"html", true}},
                  502,
                  "text/html; charset=utf-8",
                  "<!DOCTYPE html>"},
             Case{"any one segment of the path",
                  {{"path", "/api/bridge/print/*"}, {"status", 503}, {"message", "Down"}},
                  503,
                  "application/json",
                  R"({"message":"Down"})"},
         }) {
        SCOPED_TRACE(c.name);
        inject(c.fault);
        const DevAnswer answer = pull();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.contentType, c.contentType);
        EXPECT_TRUE(answer.raw.startsWith(c.bodyStart)) << answer.raw.toStdString();
        // These faults have no limit, so one left in place could answer the next case's pull. The
        // pull after the clearing shows that the route itself works again.
        EXPECT_EQ(h.call("DELETE", "/admin/faults").status, 200);
        EXPECT_EQ(pull().status, 200) << "cleared faults are gone";
    }
}

TEST_F(DevServerFaults, AFaultCanBeLimitedToTheNextRequestsAndLeavesOtherPathsAlone)
{
    h.queueJob(1);
    inject({{"path", kPull.toStdString()}, {"status", 503}, {"times", 2}});
    // A request to another path neither gets the fault nor uses up one of its two times; the next
    // two pulls still meet it.
    EXPECT_EQ(h.call("GET", "/api/bridge/session", nullptr, token).status, 200);
    EXPECT_EQ(pull().status, 503);
    EXPECT_EQ(pull().status, 503);
    const DevAnswer third = pull();
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.json["jobs"].size(), 1u) << "faulted pulls claim nothing";
}

TEST_F(DevServerFaults, ASilentFaultNeverAnswersAndADropClosesTheConnection)
{
    inject({{"path", kPull.toStdString()}, {"silent", true}});
    const DevAnswer silent = QCoro::waitFor(h.send("POST", kPull, json::object(), token, 300));
    EXPECT_EQ(silent.status, 0);
    EXPECT_NE(silent.error, QNetworkReply::NoError);

    // The silent fault has not been cleared. The drop, injected later for the same path, must win
    // over it, or this pull would go unanswered as well.
    inject({{"path", kPull.toStdString()}, {"drop", true}});
    const DevAnswer dropped = pull();
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.error, QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(h.call("GET", "/api/bridge/session", nullptr, token).status, 200);
}

TEST_F(DevServerFaults, ADelayHoldsTheAnswerBackOnTheServersClock)
{
    const int job = h.queueJob(1);
    inject({{"path", kPull.toStdString()}, {"delay_ms", 5000}});
    QSignalSpy arrived(&h.server, &DevServer::requestArrived);
    Started<DevAnswer> pending(h.send("POST", kPull, {{"reachable_printer_ids", {1}}, {"limit", 5}}, token));
    // The clock may move only once the request has reached the server: an advance made earlier
    // would not count towards its delay.
    ASSERT_TRUE(arrived.wait(5000));

    h.clock->advance(4900ms);
    // Gives an answer sent too early the chance to arrive, without which the next check would
    // prove little.
    QCoreApplication::processEvents();
    EXPECT_FALSE(pending.isDone());
    EXPECT_EQ(h.job(job)["state"], "queued") << "a delayed request is handled when its answer is due";

    // 4900 + 100 ms is exactly the delay of 5000. The wait below is in real time and covers just
    // the transfer of the answer.
    h.clock->advance(100ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isDone(); }, 5000));
    const DevAnswer answer = pending.result();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json["jobs"].size(), 1u);
}

TEST_F(DevServerFaults, AdminCallsAreNeverFaultedAndBadFaultsAreRefused)
{
    // The fault is accepted, yet calls under /admin pass it by; otherwise a fault could block the
    // very call that clears it.
    inject({{"path", "/admin/jobs"}, {"status", 500}});
    EXPECT_EQ(h.call("GET", "/admin/jobs").status, 200);
    // Refused for a missing path, a status out of range, and a status given as a string. Posted
    // directly, because inject() insists on a 201.
    for (const json &bad : {json{{"status", 500}}, json{{"path", kPull.toStdString()}, {"status", 777}},
                            json{{"path", kPull.toStdString()}, {"status", "500"}}}) {
        const DevAnswer answer = h.call("POST", "/admin/faults", bad);
        EXPECT_EQ(answer.status, 422) << bad.dump();
        EXPECT_FALSE(answer.message().isEmpty());
    }
}

// A server whose writes fail while its reads work: every acknowledgement is refused for a stretch on the
// server's clock, pulls keep claiming, and after the stretch the acknowledgements are taken again.
TEST_F(DevServerFaults, AnAcknowledgementOutageLastsItsStretchWhilePullsKeepWorking)
{
    const int first = h.queueJob(1);
    const int second = h.queueJob(1);
    // The star stands for the job id, so one fault covers both jobs. It ends by the clock and not
    // by count: refused at 0 and 19900 ms, over at 20000.
    inject({{"path", "/api/bridge/print/jobs/*/ack"}, {"status", 503}, {"for_ms", 20000}});
    const DevAnswer claimed = pull();
    ASSERT_EQ(claimed.status, 200);
    EXPECT_EQ(claimed.json["jobs"].size(), 2u);
    EXPECT_EQ(h.ack(token, first, {{"success", true}}).status, 503);
    h.clock->advance(19900ms);
    EXPECT_EQ(h.ack(token, first, {{"success", true}}).status, 503) << "any number of requests within the stretch";
    // A refused acknowledgement leaves the claim as it was. The 20 s also stay well below the time
    // after which a claim expires, so both jobs can still be settled afterwards.
    EXPECT_EQ(h.job(first)["state"], "claimed");

    h.clock->advance(100ms);
    EXPECT_EQ(h.ack(token, first, {{"success", true}}).status, 200);
    EXPECT_EQ(h.ack(token, second, {{"success", true}}).status, 200);
    EXPECT_EQ(h.job(second)["state"], "printed");
    for (const json &bad : {json{{"path", kPull.toStdString()}, {"status", 503}, {"for_ms", 0}},
                            json{{"path", kPull.toStdString()}, {"status", 503}, {"for_ms", "soon"}}})
        EXPECT_EQ(h.call("POST", "/admin/faults", bad).status, 422) << bad.dump();
}
