// Asking a printer for its status before a job, on virtual time with a scripted printer.
#include "support/runtime_fixture.h"

#include <deque>

using namespace std::chrono_literals;

namespace {

using PrinterCondition = PrinterStatus::Condition;
using StatusOutcome = StatusReading::Outcome;

// Answers from a script (the last entry repeats), taking `duration` of virtual time per question.
class ScriptedStatusReader final : public PrinterStatusReader {
public:
    explicit ScriptedStatusReader(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    // The question is recorded before the wait, so it counts even if its answer turns out to be
    // silence. The answer is picked after the wait: a script of A, B gives A, B, B and so on.
    QCoro::Task<StatusReading> read(QString host, std::optional<QHostAddress> source) override
    {
        asked.push_back({host, source});
        if (duration.count() > 0)
            co_await scheduler_->sleep(duration);
        // The script must hold at least one entry, because `back()` on an empty deque is
        // undefined.
        const StatusReading answer = script.size() > 1 ? script.front() : script.back();
        if (script.size() > 1)
            script.pop_front();
        co_return answer;
    }

    struct Question {
        QString host;
        std::optional<QHostAddress> source;
    };
    // One ready entry, which repeats, so a test that sets no script has a printer that can print.
    std::deque<StatusReading> script{StatusReading(PrinterStatus(PrinterCondition::ready))};
    std::vector<Question> asked;
    Duration duration{0};

private:
    std::shared_ptr<Scheduler> scheduler_;
};

class BridgeRuntimePrinterStatus : public RuntimeFixture {
protected:
    // Puts the scripted reader in place before the runtime starts, then leaves a paired runtime
    // with printer 1 ready for `printJob`.
    void SetUp() override
    {
        BridgeRuntimeTestAccess::statusReader(*runtime) = reader;
        pair();
        givePrinter();
        startAndSettle();
    }

    // Pulls and prints one job of printer 1 (Kitchen) and returns its acknowledgement.
    FakeBridgeApi::Ack printJob(qint64 id)
    {
        server->pullAnswers.push_back({job(id)});
        // Acknowledgements pile up over a test, so the new one is recognised by the growth of the
        // list.
        const size_t before = server->acks.size();
        runToEnd(*scheduler, runtime->drainQueue().wait());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that has to return one.
        EXPECT_EQ(server->acks.size(), before + 1);
        return server->acks.back();
    }

    // Replaces what is left of the script but keeps `asked`, so question counts run on across
    // calls unless a test clears them.
    void answer(std::initializer_list<StatusReading> readings) { reader->script = readings; }

    // Members of the base class are initialised first, so the fixture's scheduler can be handed
    // over here.
    std::shared_ptr<ScriptedStatusReader> reader = std::make_shared<ScriptedStatusReader>(scheduler);
};

} // namespace

// Each fault fails the job with the printer's name and the reason, sends nothing to the printer,
// and shows up both as the last known status and as a health row that is down.
TEST_F(BridgeRuntimePrinterStatus, APrinterThatCannotPrintFailsTheJobWithItsReasonAndGetsNoBytes)
{
    struct Case {
        PrinterCondition condition;
        const char *reason;
    };
    qint64 id = 40;
    for (const Case &c :
         {Case{PrinterCondition::paperEnd, "Kitchen: out of paper"},
          Case{PrinterCondition::coverOpen, "Kitchen: cover open"}, Case{PrinterCondition::offline, "Kitchen: offline"},
          Case{PrinterCondition::error, "Kitchen: printer error"}}) {
        SCOPED_TRACE(c.reason);
        // A single entry repeats, so the second question that follows an error gets the same error
        // again.
        answer({StatusReading(PrinterStatus(c.condition))});
        deliveries.clear();
        const FakeBridgeApi::Ack ack = printJob(++id);

        EXPECT_TRUE(deliveries.empty());
        EXPECT_EQ(ack.jobId, id);
        EXPECT_FALSE(ack.success);
        EXPECT_FALSE(ack.unreachable) << "the printer is out of paper for every device: failed, not handed back";
        EXPECT_EQ(ack.error, QString::fromLatin1(c.reason));
        // An error is asked about once more, a second later.
        EXPECT_EQ(runtime->log().first(), QStringLiteral("09:00:0%1  Job %2 failed: %3")
                                              .arg(c.condition == PrinterCondition::error ? 1 : 0)
                                              .arg(id)
                                              .arg(QString::fromLatin1(c.reason)));
        // Checked fatally because the next line dereferences the optional.
        ASSERT_TRUE(runtime->lastPrinterStatus(1).has_value());
        EXPECT_EQ(runtime->lastPrinterStatus(1)->condition, c.condition);
        const QList<ServiceHealth> rows = runtime->health();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [](const ServiceHealth &r) { return r.title == "Kitchen"; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->level, HealthLevel::down);
    }
    // A fault is not trusted: the next job asks again, and prints once paper is back.
    answer({StatusReading(PrinterStatus(PrinterCondition::ready))});
    // No time passes between the last fault and this job, so a fault remembered like a ready
    // answer would fail it.
    EXPECT_TRUE(printJob(50).success);
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(runtime->lastPrinterStatus(1)->label(), "ready");
    // Paper, cover and offline take one question each, the error takes two and the final ready
    // one: 3 + 2 + 1 = 6.
    EXPECT_EQ(reader->asked.size(), 6u) << "the error twice";
    EXPECT_EQ(reader->asked.back().host, "192.168.1.50");
    EXPECT_EQ(reader->asked.back().source, QHostAddress(QStringLiteral("192.168.1.20")))
        << "asked from the job's route";
}

// The answer given for job 1 still serves job 2 at 9 s. At 10 s it has expired, so the limit
// itself is no longer inside the trusted span.
TEST_F(BridgeRuntimePrinterStatus, AReadyAnswerIsTrustedForTenSeconds)
{
    EXPECT_TRUE(printJob(1).success);
    scheduler->advance(9s);
    EXPECT_TRUE(printJob(2).success);
    EXPECT_EQ(reader->asked.size(), 1u) << "a burst pays for one question";
    scheduler->advance(1s);
    EXPECT_TRUE(printJob(3).success);
    EXPECT_EQ(reader->asked.size(), 2u);
    EXPECT_EQ(deliveries.size(), 3u);
}

TEST_F(BridgeRuntimePrinterStatus, PaperNearEndPrintsAndWarnsAtMostOnceAnHour)
{
    answer({StatusReading(PrinterStatus(PrinterCondition::paperNearEnd))});
    const QString warning = QStringLiteral("Kitchen: paper near end. Replace the roll soon.");
    // Searches the whole log on each call, so the result is the total since the start of the test.
    const auto warnings = [&] { return runtime->log().filter(warning).size(); };

    EXPECT_TRUE(printJob(1).success);
    EXPECT_EQ(warnings(), 1);
    // Jobs 2 to 6 come 10 minutes apart, the last at 50 minutes. Each prints, and none may add a
    // warning.
    for (qint64 id = 2; id <= 6; ++id) {
        scheduler->advance(10min);
        EXPECT_TRUE(printJob(id).success);
    }
    EXPECT_EQ(warnings(), 1) << "50 minutes on";
    EXPECT_EQ(deliveries.size(), 6u);
    scheduler->advance(10min);
    EXPECT_TRUE(printJob(100).success);
    EXPECT_EQ(warnings(), 2) << "an hour after the first warning";
}

TEST_F(BridgeRuntimePrinterStatus, APrinterWithoutStatusIsLeftAloneForTenMinutesAfterThreeSilences)
{
    // No answer and an answer that is not status bytes count alike; each job still prints as before.
    answer({StatusReading(StatusOutcome::noAnswer), StatusReading(StatusOutcome::malformed),
            StatusReading(StatusOutcome::noAnswer)});
    // Gives each question a cost in virtual time, which makes it visible below whether a job had
    // to wait for one.
    reader->duration = 300ms;
    for (qint64 id = 1; id <= 3; ++id)
        EXPECT_TRUE(printJob(id).success);
    EXPECT_EQ(reader->asked.size(), 3u);
    EXPECT_EQ(debug.linesStartingWith("[bridge] Kitchen does not answer status requests").size(), 1);
    // Silences and malformed answers leave no status behind, so there is still none to show.
    EXPECT_FALSE(runtime->lastPrinterStatus(1).has_value());

    const Instant before = scheduler->monotonicNow();
    EXPECT_TRUE(printJob(4).success);
    // A question alone would take 300 ms, so a shorter print shows that none was asked.
    EXPECT_LT(scheduler->elapsedSince(before), 300ms) << "no latency while resting";
    // One second short of the ten minutes, so job 5 is still printed without a question.
    scheduler->advance(9min + 59s);
    EXPECT_TRUE(printJob(5).success);
    EXPECT_EQ(reader->asked.size(), 3u);

    // After the rest one more silence starts the next rest; an answer ends the count.
    scheduler->advance(1s);
    EXPECT_TRUE(printJob(6).success);
    EXPECT_EQ(reader->asked.size(), 4u);
    // Job 6 met silence again, and that single one was enough for a new rest, so job 7 asks
    // nothing.
    EXPECT_TRUE(printJob(7).success);
    EXPECT_EQ(reader->asked.size(), 4u);
    scheduler->advance(10min);
    // Job 8 gets the ready answer and jobs 9 and 10 get silence. The 10 s steps between them let
    // the trust in the ready answer run out. If one silence after an answer began a rest, job 10
    // would not ask and the total would stay at 6.
    answer({StatusReading(PrinterStatus(PrinterCondition::ready)), StatusReading(StatusOutcome::noAnswer)});
    EXPECT_TRUE(printJob(8).success);
    scheduler->advance(10s);
    EXPECT_TRUE(printJob(9).success);
    scheduler->advance(10s);
    EXPECT_TRUE(printJob(10).success);
    EXPECT_EQ(reader->asked.size(), 7u) << "one silence after an answer is not a rest";
    EXPECT_EQ(deliveries.size(), 10u);
    EXPECT_EQ(runtime->lastPrinterStatus(1)->label(), "ready") << "the last known status stays";
}

// Four jobs are one more than the three silences that start a rest, so the fourth question shows
// that a failed connection does not add to that count.
TEST_F(BridgeRuntimePrinterStatus, AStatusConnectionThatDoesNotOpenLeavesItToTheJobsOwn)
{
    answer({StatusReading(StatusOutcome::notConnected)});
    for (qint64 id = 1; id <= 4; ++id)
        EXPECT_TRUE(printJob(id).success);
    EXPECT_EQ(reader->asked.size(), 4u) << "not counted as a printer without status support";
    EXPECT_EQ(deliveries.size(), 4u);
}

TEST_F(BridgeRuntimePrinterStatus, AnErrorIsAskedAboutOnceMoreBeforeTheJobFails)
{
    // A printer recovers from some errors by itself within a moment; only the second answer decides.
    struct Case {
        const char *name;
        std::vector<StatusReading> answers;
        std::optional<QString> error; // none: printed
    };
    // Only a second answer that reports a fault fails the job, and with the reason of that second
    // answer. Silence does not confirm the error, so the job prints.
    const std::vector<Case> cases{
        {"recovered", {StatusReading(PrinterStatus(PrinterCondition::error)), StatusReading(PrinterStatus())}, {}},
        {"still in error",
         {StatusReading(PrinterStatus(PrinterCondition::error)), StatusReading(PrinterStatus(PrinterCondition::error))},
         QStringLiteral("Kitchen: printer error")},
        {"now out of paper",
         {StatusReading(PrinterStatus(PrinterCondition::error)),
          StatusReading(PrinterStatus(PrinterCondition::paperEnd))},
         QStringLiteral("Kitchen: out of paper")},
        {"no second answer",
         {StatusReading(PrinterStatus(PrinterCondition::error)), StatusReading(StatusOutcome::noAnswer)},
         {}},
    };
    qint64 id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scheduler->advance(11s); // past the trust in an earlier ready answer
        reader->script = std::deque<StatusReading>(c.answers.begin(), c.answers.end());
        reader->asked.clear();
        // Deliveries add up over the cases, so each one is measured against the count before it.
        const size_t delivered = deliveries.size();
        const FakeBridgeApi::Ack ack = printJob(++id);
        // Exactly two questions in each case: the error is asked about again once, not until it
        // clears.
        EXPECT_EQ(reader->asked.size(), 2u);
        EXPECT_EQ(ack.success, !c.error.has_value());
        EXPECT_EQ(deliveries.size(), delivered + (c.error ? 0 : 1));
        if (c.error) {
            EXPECT_EQ(ack.error, *c.error);
        }
    }
}

TEST_F(BridgeRuntimePrinterStatus, AConnectionRefusedJustAfterTheLastOneEndedIsTriedOnceMore)
{
    // A printer that serves one client at a time may still be tearing down the status question when the
    // job's connection arrives.
    int refusals = 0;
    int attempts = 0;
    // Runs for each connection attempt. The attempt is counted before the refusal is thrown, so
    // refused ones are included.
    connecting = [&](const QString &host) {
        ++attempts;
        if (refusals > 0) {
            --refusals;
            throw PrinterUnreachable(host, QStringLiteral("Connection refused"));
        }
    };
    refusals = 1;
    EXPECT_TRUE(printJob(1).success) << "refused once just after the status question";
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(deliveries.size(), 1u);

    // Asked afresh, refused twice: once more only, then handed back as unreachable.
    scheduler->advance(11s);
    // Two refusals use up the first try and its only repeat. A third try would succeed, so the
    // failure shows that there is none.
    refusals = 2;
    attempts = 0;
    const FakeBridgeApi::Ack twice = printJob(2);
    EXPECT_FALSE(twice.success);
    EXPECT_TRUE(twice.unreachable);
    EXPECT_EQ(attempts, 2);

    // No connection to the printer for a while: a refusal is the printer's answer.
    scheduler->advance(5s);
    // Served on the trusted status answer, this job leaves its own connection as the latest one.
    // Job 4 follows 3 s after it and about 8 s after the last question, within the 10 s of trust,
    // so no connection ended just before it and its refusal is not repeated.
    EXPECT_TRUE(printJob(3).success);
    scheduler->advance(3s);
    refusals = 1;
    attempts = 0;
    const FakeBridgeApi::Ack cold = printJob(4);
    EXPECT_TRUE(cold.unreachable);
    EXPECT_EQ(attempts, 1) << "the status answer was still trusted and the last job ended 3 s before";
}
