// The checks of the chaos run must catch what they are there to catch: each case breaks one promise in an
// otherwise sound record of one job and expects exactly that problem, or none.
#include "bridge/outbox/outcome_outbox.h"
#include "chaos/chaos_report.h"
#include "chaos/chaos_tickets.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Two different addresses, so that a delivery shows which printer it went to. `Scenario::check`
// maps printer 1 to `first` and printer 2 to `second`, and the case that misdirects a ticket
// relies on the two being distinct.
const QHostAddress first(QStringLiteral("127.0.0.91"));
const QHostAddress second(QStringLiteral("127.0.0.92"));

// Job 1 (server id 7) for printer 1, claimed and printed, its bytes at printer 1 in full.
struct Scenario {
    // Builds a record with nothing wrong in it. Job state, history, deliveries and bridge log all
    // tell the same story, so a case that changes one of them breaks one promise, and a case that
    // changes the outcome has to adjust the others too.
    Scenario()
    {
        // The constant seed gives the same random sequence for every scenario, so a failing case
        // can be repeated.
        std::mt19937 random(5);
        ticket.number = 1;
        ticket.jobId = 7;
        ticket.printer = 1;
        ticket.bytes = chaos_tickets::make(1, 1, 5, 600, random);
        job.id = 7;
        job.printerId = 1;
        job.state = JobState::printed;
        events({"queued", "claimed", "printed"});
        // The delivery has its own copy of the bytes: truncating or altering it later leaves
        // `ticket.bytes` whole as the text to compare with.
        deliveries.push_back({1, first, ticket.bytes, true, false});
        // The log knows jobs by server id (7, as in `job.id`), not by the run's own ticket number
        // (1).
        log.printed.insert(7);
    }

    // Replaces the whole history instead of adding to it, so callers list every event from
    // "queued" on. The entries carry null times, which leaves only their names and order to judge
    // by; tests that depend on times fill `job.history` themselves.
    void events(std::initializer_list<const char *> names)
    {
        job.history.clear();
        for (const char *name : names)
            job.history.push_back({QDateTime(), QString::fromLatin1(name), 1, QString()});
    }

    // Fills a new report on each call, so a test may check, change the scenario and check again
    // without counts adding up. The ticket is keyed by server id, and both printers are passed
    // although the job is for printer 1 only.
    ChaosReport check() const
    {
        ChaosReport report;
        report.check({job}, {{ticket.jobId, ticket}}, deliveries, {{1, first}, {2, second}}, log, evidence);
        return report;
    }

    ChaosTicket ticket;
    QueuedJob job;
    std::vector<ChaosDelivery> deliveries;
    ChaosBridgeLog log;
    // Stays empty in these tests, so a scenario's report has no fault, acknowledgement or kill to
    // blame for a job that did not print.
    ChaosEvidence evidence;
};

// One row of the table: `change` is applied to a fresh sound scenario before it is checked.
struct Case {
    const char *name;
    std::function<void(Scenario &)> change;
    const char *problem; // a part of the problem expected; empty: none at all
};

} // namespace

TEST(ChaosChecks, EachBrokenPromiseIsReportedAndSoundOutcomesAreNot)
{
    const std::vector<Case> cases{
        {"printed and delivered in full", [](Scenario &) {}, ""},
        {"printed, nothing arrived", [](Scenario &s) { s.deliveries.clear(); }, "never reached the printer"},
        {"printed, the bridge stopped part-way", [](Scenario &s) { s.deliveries[0].bytes.truncate(300); },
         "only part of it reached"},
        {"printed, the printer reset after the bridge had sent it all",
         [](Scenario &s) {
             // The same 300 bytes as in the case before. Only `resetByPrinter` differs, and it
             // turns a reported problem into an accepted outcome.
             s.deliveries[0].bytes.truncate(300);
             s.deliveries[0].resetByPrinter = true;
         },
         ""},
        {"acknowledged twice for one claim",
         [](Scenario &s) {
             // Two outcomes, "printed" and "failed", follow a single "claimed".
             s.events({"queued", "claimed", "printed", "failed"});
         },
         "acknowledged twice"},
        {"still claimed",
         [](Scenario &s) {
             // State, history and log change together: if the log still held job 7 as printed, it
             // would contradict the claimed state and add a second discrepancy.
             s.job.state = JobState::claimed;
             s.events({"queued", "claimed"});
             s.log.printed.clear();
         },
         "still claimed"},
        {"sent to the other printer",
         [](Scenario &s) {
             // Replaces the delivery rather than adding one, so printer 1 receives nothing and
             // printer 2 receives the full ticket.
             s.deliveries[0] = {2, second, s.ticket.bytes, true, false};
         },
         "reached printer 2"},
        {"delivered twice on one claim", [](Scenario &s) { s.deliveries.push_back(s.deliveries[0]); },
         "2 times on 1 claims"},
        {"handed back, claimed again and printed once",
         [](Scenario &s) {
             // The history holds two claims but there is one delivery and one final outcome, so
             // neither the delivery count nor the acknowledgement count is exceeded.
             s.events({"queued", "claimed", "handed_back", "claimed", "printed"});
         },
         ""},
        {"bytes no job carried",
         [](Scenario &s) {
             // Added beside the sound delivery, so job 1 itself stays in order and only the stray
             // bytes are left to report.
             s.deliveries.push_back({1, first, "garbage", true, false});
         },
         "no job of this run carried"},
        {"different bytes under the job's header",
         [](Scenario &s) { s.deliveries[0].bytes[s.deliveries[0].bytes.size() - 10] = '#'; }, "differ from the job's"},
        {"logged as printed, recorded as failed",
         [](Scenario &s) {
             // `log.printed` keeps job 7 on purpose: the contradiction between log and server
             // record is what this case tests.
             s.job.state = JobState::failed;
             s.events({"queued", "claimed", "failed"});
         },
         "the bridge logged job 1 (server id 7, printer 1) as printed"},
        {"lease ran out after the bytes arrived",
         [](Scenario &s) {
             // The bytes arrived but no acknowledgement did. With the job marked unconfirmed and
             // the log silent, nobody claims a definite outcome, so the full delivery contradicts
             // nothing.
             s.job.state = JobState::failed;
             s.job.unconfirmed = true;
             s.events({"queued", "claimed", "lease_expired"});
             s.log.printed.clear();
         },
         ""},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        c.change(scenario);
        const ChaosReport report = scenario.check();
        if (QByteArray(c.problem).isEmpty()) {
            EXPECT_TRUE(report.passed()) << report.problems.join(QLatin1Char('\n')).toStdString();
        } else {
            // Exactly one problem line must contain the expected text, case included, so rewording
            // a message in the report means changing the table as well.
            EXPECT_EQ(report.problems.filter(QLatin1String(c.problem)).size(), 1)
                << report.problems.join(QLatin1Char('\n')).toStdString();
        }
    }
}

TEST(ChaosChecks, OutcomesAreCountedByWhatReachedThePrinter)
{
    Scenario cutByPrinter;
    cutByPrinter.deliveries[0].bytes.truncate(300);
    cutByPrinter.deliveries[0].resetByPrinter = true;
    EXPECT_EQ(cutByPrinter.check().printedCutByPrinter, 1);
    EXPECT_EQ(cutByPrinter.check().printedInFull, 0);

    Scenario lostAcknowledgement;
    // A failed job whose ticket nevertheless arrived whole counts both as failed and as failed but
    // delivered. Reasons are tallied under the exact error text.
    lostAcknowledgement.job.state = JobState::failed;
    lostAcknowledgement.job.error = QStringLiteral("Injected server error 502.");
    lostAcknowledgement.events({"queued", "claimed", "failed"});
    lostAcknowledgement.log = {};
    const ChaosReport failed = lostAcknowledgement.check();
    EXPECT_EQ(failed.failed, 1);
    EXPECT_EQ(failed.failedButDelivered, 1);
    EXPECT_EQ(failed.failedByReason.at(QStringLiteral("Injected server error 502.")), 1);

    // Killed while sending: every byte may have gone out, and "may have printed" is all the bridge can say.
    Scenario stoppedMidSend;
    stoppedMidSend.job.state = JobState::failed;
    // Apart from this error text the record equals the one of `lostAcknowledgement`. The text
    // alone moves the job from `failedButDelivered` to `stoppedMidSendDelivered`.
    stoppedMidSend.job.error = OutcomeOutbox::crashError();
    stoppedMidSend.events({"queued", "claimed", "failed"});
    stoppedMidSend.log = {};
    const ChaosReport killed = stoppedMidSend.check();
    EXPECT_EQ(killed.failedButDelivered, 0);
    EXPECT_EQ(killed.stoppedMidSendDelivered, 1);
    stoppedMidSend.deliveries[0].bytes.truncate(300);
    EXPECT_EQ(stoppedMidSend.check().notPrintedBy.at(ChaosCause::stoppedMidSend), 1) << "not abandoned";

    // Named by the bridge, handed back, then pulled again by a pull whose answer never reached it.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-100);
    // Needs real times: the only log line naming job 7 dates from second 2, before the second
    // claim at second 10. It therefore does not show that this claim reached the bridge, and the
    // job counts as never reached.
    Scenario pulledAgain;
    pulledAgain.job.state = JobState::failed;
    pulledAgain.job.unconfirmed = true;
    pulledAgain.job.history = {{start, QStringLiteral("queued"), std::nullopt, {}},
                               {start.addSecs(1), QStringLiteral("claimed"), 1, {}},
                               {start.addSecs(2), QStringLiteral("handed_back"), 1, {}},
                               {start.addSecs(10), QStringLiteral("claimed"), 1, {}},
                               {start.addSecs(20), QStringLiteral("lease_expired"), 1, {}}};
    pulledAgain.deliveries.clear();
    pulledAgain.log = {};
    pulledAgain.log.read(QStringLiteral("12:00:02  Job 7: handed back, the bridge stopped before printing it."),
                         start.addSecs(2));
    const ChaosReport lost = pulledAgain.check();
    EXPECT_EQ(lost.unconfirmedReachedBridge, 0);
    EXPECT_EQ(lost.unconfirmedNeverReached, 1);

    Scenario late;
    // An acknowledgement after the lease ran out is counted but is no problem.
    late.events({"queued", "claimed", "lease_expired", "printed"});
    EXPECT_EQ(late.check().lateAcknowledgements, 1);
    EXPECT_TRUE(late.check().passed());
}

TEST(ChaosChecks, AJobThatDidNotPrintIsPutDownToItsPrinterTheServerOrTheBridge)
{
    // Lies 100 seconds back, so that `at(100)`, passed to `causeOf` below, is the moment the test
    // started. The claim is second 0 and its lease runs out at second 30.
    const QDateTime claimedAt = QDateTime::currentDateTime().addSecs(-100);
    const auto at = [&](int seconds) { return claimedAt.addSecs(seconds); };
    const QString acks = QStringLiteral("/api/bridge/print/jobs/*/ack");
    QueuedJob job;
    job.id = 7;
    job.state = JobState::failed;
    job.unconfirmed = true;
    job.history = {{at(-1), QStringLiteral("queued"), std::nullopt, {}},
                   {at(0), QStringLiteral("claimed"), 1, {}},
                   {at(30), QStringLiteral("lease_expired"), 1, {}}};
    // Open from second 2 to 4: an acknowledgement at second 3 meets it, one at second 5 does not.
    // The second value is the printer a fault belongs to, 0 for faults of the server.
    const ChaosWindow ackFault{ChaosFault::serverError, 0, acks, at(2), at(4)};
    const struct {
        const char *name;
        // Bytes that arrived rule out the printer as the cause, even if it refused connections for
        // part of the claim.
        bool delivered;
        std::vector<ChaosWindow> windows;
        // Attempts by job id. For a job never acknowledged itself, those of its pull's other jobs
        // count: job 8 at seconds 3 and 6 shows the server recovered, so job 7 was abandoned; at 1
        // and 3 the last attempt met the fault, so the server is blamed.
        std::map<int, std::vector<QDateTime>> acknowledgements;
        // The jobs claimed together, by claim time. If none of them was acknowledged after the
        // claim, the pull's answer is taken as lost; an acknowledgement of job 7 at second -5
        // belongs to an earlier claim and does not count.
        std::map<QDateTime, std::vector<int>> claimBatches;
        ChaosCause cause;
    } cases[] = {
        {"its acknowledgement met a fault", true, {ackFault}, {{7, {at(3)}}}, {}, ChaosCause::serverUnreachable},
        {"its acknowledgement came after the fault", true, {ackFault}, {{7, {at(5)}}}, {}, ChaosCause::abandoned},
        {"never acknowledged, left behind a fault the server got over",
         false,
         {ackFault, {ChaosFault::printerRefuse, 1, {}, at(10), at(12)}},
         {{8, {at(3), at(6)}}},
         {{at(0), {7, 8}}},
         ChaosCause::abandoned},
        {"never acknowledged, the pull's last word met a fault",
         false,
         {ackFault},
         {{8, {at(1), at(3)}}},
         {{at(0), {7, 8}}},
         ChaosCause::serverUnreachable},
        {"nothing of its pull acknowledged: the answer was lost",
         false,
         {},
         {},
         {{at(0), {7, 8}}},
         ChaosCause::serverUnreachable},
        {"handed back before, and the answer of the pull that took it again was lost",
         false,
         {},
         {{7, {at(-5)}}},
         {{at(0), {7, 8}}},
         ChaosCause::serverUnreachable},
        {"its printer refused meanwhile",
         false,
         {{ChaosFault::printerRefuse, 1, {}, at(5), at(10)}},
         {},
         {},
         ChaosCause::printerUnavailable},
        {"its printer refused, but the bytes arrived",
         true,
         {{ChaosFault::printerRefuse, 1, {}, at(5), at(10)}},
         {},
         {},
         ChaosCause::abandoned},
        {"the other printer's fault does not count",
         false,
         {{ChaosFault::printerSilent, 2, {}, at(5), at(10)}},
         {},
         {},
         ChaosCause::abandoned},
        {"claimed during an acknowledgement outage and left claimed long after it",
         false,
         {{ChaosFault::ackOutage, 0, acks, at(-2), at(10)}},
         {},
         {{at(0), {7, 8}}},
         ChaosCause::abandoned},
        {"an acknowledgement outage that lasted until the claim had all but run out",
         false,
         {{ChaosFault::ackOutage, 0, acks, at(-2), at(27)}},
         {},
         {{at(0), {7, 8}}},
         ChaosCause::serverUnreachable},
        {"an acknowledgement outage, and the pull's own answer held back",
         false,
         {{ChaosFault::ackOutage, 0, acks, at(-2), at(10)},
          {ChaosFault::slowAnswer, 0, QStringLiteral("/api/bridge/print/pull"), at(-1), at(1)}},
         {},
         {{at(0), {7, 8}}},
         ChaosCause::serverUnreachable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by position, so the order of the first three members of `ChaosEvidence` matters
        // here. The kills and the claims made while owing stay empty.
        const ChaosEvidence evidence{c.windows, c.acknowledgements, c.claimBatches};
        EXPECT_EQ(ChaosReport::causeOf(job, 1, c.delivered, evidence, at(100)), c.cause);
    }

    // A kill just after the claim: a job of the pull acknowledged before the kill shows the answer was read,
    // one acknowledged after it shows nothing when the bridge still owed it from an earlier claim.
    const std::map<QDateTime, std::vector<int>> pullOf7And8{{at(0), {7, 8}}};
    // Without a kill this outage leads to `abandoned`, as in the table above: it ends at second
    // 10, 20 seconds before the lease does. A different result below therefore comes from the
    // kill.
    const std::vector<ChaosWindow> outage{{ChaosFault::ackOutage, 0, acks, at(-2), at(10)}};
    const struct {
        const char *name;
        std::map<int, std::vector<QDateTime>> acknowledgements;
        std::set<std::pair<QDateTime, int>> claimsWhileOwing;
        ChaosCause cause;
    } killed[] = {
        {"killed before anything of its pull was acknowledged", {}, {}, ChaosCause::serverUnreachable},
        {"killed after a job of its pull was acknowledged", {{8, {at(0).addMSecs(200)}}}, {}, ChaosCause::abandoned},
        {"the pull's other job acknowledged after the kill, owed from its earlier claim",
         {{8, {at(3)}}},
         {{at(0), 8}},
         ChaosCause::serverUnreachable},
    };
    for (const auto &c : killed) {
        SCOPED_TRACE(c.name);
        ChaosEvidence evidence{outage, c.acknowledgements, pullOf7And8};
        evidence.claimsWhileOwing = c.claimsWhileOwing;
        // Falls between the two acknowledgement times in the table: the one at 200 ms precedes the
        // kill, the one at second 3 follows it.
        evidence.kills = {at(0).addMSecs(400)};
        EXPECT_EQ(ChaosReport::causeOf(job, 1, false, evidence, at(100)), c.cause);
    }
    ChaosEvidence lateKill{outage, {}, pullOf7And8};
    lateKill.kills = {at(5)};
    EXPECT_EQ(ChaosReport::causeOf(job, 1, false, lateKill, at(100)), ChaosCause::abandoned)
        << "a kill long after the claim says nothing of its pull";

    // The report counts them, and names the abandoned ones.
    Scenario unconfirmed;
    unconfirmed.job = job;
    // The shared `job` has no printer set, because `causeOf` takes the printer as an argument; the
    // full report needs it in the job.
    unconfirmed.job.printerId = 1;
    unconfirmed.log = {};
    const ChaosReport report = unconfirmed.check();
    EXPECT_EQ(report.notPrintedBy.at(ChaosCause::abandoned), 1);
    EXPECT_EQ(report.abandonedJobs.size(), 1);
}
