/*
 * Takes print jobs through the DevServer's queue: claimed by a pull, settled by an
 * acknowledgement, handed back, expired, or forgotten when the ids restart. The tests act as one
 * or both paired devices by choosing a token, then read the outcome from the job's state and from
 * events(), its history in order. Claims and hand-back windows are measured on the harness's
 * clock, which jump() moves, so a test can stand just before a limit and then on it. Most steps
 * build on the state that the previous ones left, so their order matters.
 */
#include "devserver_harness.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Two printers and two paired devices, on a server whose claims last 120 s and whose hand-backs last 60 s.
class DevServerJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        h.addPrinter(1, QStringLiteral("192.168.1.51"));
        h.addPrinter(2, QStringLiteral("192.168.1.52"));
        kitchen = h.pair(QStringLiteral("Kitchen"));
        bar = h.pair(QStringLiteral("Bar"));
    }

    // The names of the job's history entries, oldest first. Comparing the whole list also catches
    // an event too many, which a look at the state alone would miss.
    std::vector<std::string> events(int jobId)
    {
        std::vector<std::string> names;
        const json job = h.job(jobId);
        for (const auto &entry : job["history"])
            names.push_back(entry["event"].get<std::string>());
        return names;
    }

    DevServerHarness h;
    QString kitchen;
    QString bar;
};

} // namespace

TEST_F(DevServerJobs, PullClaimsAtMostTheLimitOfTheRequestedPrintersAndNeverTheSameJobTwice)
{
    std::vector<int> onFirst;
    // Eight jobs are shared out below: the kitchen asks for 2 and gets the oldest two, the bar
    // asks for 50 and gets 5, and 8 - 2 - 5 leaves one for the last pull.
    for (int i = 0; i < 8; ++i)
        onFirst.push_back(h.queueJob(1));
    const int onSecond = h.queueJob(2, "SGVsbG8=");

    // Printer 2's job was queued last, behind eight others. It comes alone, so the choice goes by
    // printer and the older jobs don't hold it up.
    const DevAnswer answer =
        h.call("POST", "/api/bridge/print/pull", {{"reachable_printer_ids", {2}}, {"limit", 5}}, kitchen);
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.json["jobs"].size(), 1u);
    const json &job = answer.json["jobs"][0];
    EXPECT_EQ(job["id"], onSecond);
    // Compared as a whole object, so an added or missing field fails as well as a wrong value.
    EXPECT_EQ(job["printer"], json({{"id", 2}, {"ip", "192.168.1.52"}, {"paper_width_mm", 80}}));
    EXPECT_EQ(job["escpos"], "SGVsbG8=");
    EXPECT_TRUE(answer.json["poll"].is_object());

    EXPECT_EQ(h.pull(kitchen, {1}, 2), std::vector<int>(onFirst.begin(), onFirst.begin() + 2));
    EXPECT_EQ(h.pull(bar, {1}, 50).size(), 5u) << "the limit is capped at 5";
    const std::vector<int> rest = h.pull(kitchen, {1, 2});
    EXPECT_EQ(rest, std::vector<int>{onFirst.back()});
    EXPECT_TRUE(h.pull(bar, {1, 2}).empty()) << "claimed jobs are not offered again";
    EXPECT_TRUE(h.pull(kitchen, {}).empty());
    EXPECT_EQ(h.job(onSecond)["state"], "claimed");
    const json kitchenDevice = h.call("GET", "/api/bridge/session", nullptr, kitchen).json["device"];
    // The claim records which device took the job; acknowledgements are checked against that
    // holder.
    EXPECT_EQ(h.job(onSecond)["device_id"], kitchenDevice["id"]);
}

TEST_F(DevServerJobs, AcknowledgementsSettleAJobOnceAndOnlyForItsHolder)
{
    const int printed = h.queueJob(1);
    const int failed = h.queueJob(1);
    ASSERT_EQ(h.pull(kitchen, {1}).size(), 2u);

    EXPECT_EQ(h.ack(kitchen, printed, {{"success", true}}).status, 200);
    EXPECT_EQ(h.ack(kitchen, failed, {{"success", false}, {"error", "Paper jam"}}).status, 200);
    EXPECT_EQ(h.job(printed)["state"], "printed");
    EXPECT_EQ(h.job(failed)["state"], "failed");
    EXPECT_EQ(h.job(failed)["error"], "Paper jam");
    EXPECT_EQ(events(failed), (std::vector<std::string>{"queued", "claimed", "failed"}));

    struct Refusal {
        const char *name;
        QString token;
        int jobId;
        json body;
        int status;
    };
    // Queued after the first two jobs were settled, so the kitchen's next pull can return just
    // this one. The job for printer 2 is queued after that pull and stays unclaimed.
    const int heldByKitchen = h.queueJob(1);
    ASSERT_EQ(h.pull(kitchen, {1}), std::vector<int>{heldByKitchen});
    const int neverClaimed = h.queueJob(2);
    // Requests that contradict the job's state or holder get 409, and an id the server doesn't
    // know gets 404. The bar's success for the printed job is refused although its content
    // matches: a repeat counts only from the device that held the job.
    for (const Refusal &r :
         {Refusal{"second ack", kitchen, printed, {{"success", false}, {"error", "late"}}, 409},
          Refusal{"second ack of a failure", kitchen, failed, {{"success", true}}, 409},
          Refusal{"another reason for a failure", kitchen, failed, {{"success", false}, {"error", "Lid open"}}, 409},
          Refusal{"the printed ack by another device", bar, printed, {{"success", true}}, 409},
          Refusal{"another device's claim", bar, heldByKitchen, {{"success", true}}, 409},
          Refusal{"a job nobody claimed", bar, neverClaimed, {{"success", true}}, 409},
          Refusal{"an unknown job", kitchen, 999, {{"success", true}}, 404}}) {
        SCOPED_TRACE(r.name);
        const DevAnswer answer = h.ack(r.token, r.jobId, r.body);
        EXPECT_EQ(answer.status, r.status);
        EXPECT_FALSE(answer.message().isEmpty());
    }
    // None of the refusals may leave a trace: states, the first error text and the history are as
    // they were before the loop.
    EXPECT_EQ(h.job(printed)["state"], "printed");
    EXPECT_EQ(h.job(failed)["error"], "Paper jam");
    EXPECT_EQ(h.job(heldByKitchen)["state"], "claimed");
    EXPECT_EQ(h.job(neverClaimed)["state"], "queued");
    EXPECT_EQ(events(printed), (std::vector<std::string>{"queued", "claimed", "printed"}));

    // A repeat of the very acknowledgement a job took (its answer was lost on the way) is taken again and
    // changes nothing.
    EXPECT_EQ(h.ack(kitchen, printed, {{"success", true}}).status, 200);
    // The error text has to match too: "Paper jam" again is a repeat, while "Lid open" in the
    // table above was refused.
    EXPECT_EQ(h.ack(kitchen, failed, {{"success", false}, {"error", "Paper jam"}}).status, 200);
    EXPECT_EQ(h.job(printed)["state"], "printed");
    EXPECT_EQ(h.job(failed)["error"], "Paper jam");
    // The repeat changes neither state nor error, but the history does note it.
    EXPECT_EQ(events(printed), (std::vector<std::string>{"queued", "claimed", "printed", "acknowledged_again"}));
}

TEST_F(DevServerJobs, AJobHandedBackAsUnreachableGoesToOtherDevicesFirst)
{
    const int job = h.queueJob(1);
    ASSERT_EQ(h.pull(kitchen, {1}), std::vector<int>{job});
    // The unreachable flag is what sends the job back to the queue; a failure without it, like the
    // paper jam in the test above, is final.
    const json unreachable = {
        {"success", false}, {"error", "Printer unreachable from this device."}, {"unreachable", true}};
    ASSERT_EQ(h.ack(kitchen, job, unreachable).status, 200);
    EXPECT_EQ(h.job(job)["state"], "queued");

    // The kitchen handed back at 0 s and is passed over until 60 s. At 59 s the bar gets the job
    // and hands it back too, which shuts the bar out until 119 s. At 61 s the kitchen may have it
    // again and the bar may not.
    h.clock->jump(59s);
    EXPECT_TRUE(h.pull(kitchen, {1}).empty()) << "not offered again to the device that could not reach it";
    EXPECT_EQ(h.pull(bar, {1}), std::vector<int>{job});
    ASSERT_EQ(h.ack(bar, job, unreachable).status, 200);

    h.clock->jump(2s); // the kitchen's window is over, the bar's has just begun
    EXPECT_TRUE(h.pull(bar, {1}).empty());
    EXPECT_EQ(h.pull(kitchen, {1}), std::vector<int>{job});
    EXPECT_EQ(h.ack(kitchen, job, {{"success", true}}).status, 200);
    EXPECT_EQ(events(job), (std::vector<std::string>{"queued", "claimed", "handed_back", "claimed", "handed_back",
                                                     "claimed", "printed"}));
}

TEST_F(DevServerJobs, AClaimLeftUnacknowledgedFailsAsUnconfirmedInsteadOfPrintingTwice)
{
    const int job = h.queueJob(1);
    ASSERT_EQ(h.pull(kitchen, {1}), std::vector<int>{job});

    // One second short of the 120 s lease the claim still holds; the next jump lands exactly on
    // the limit, which already counts as expired.
    h.clock->jump(119s);
    EXPECT_EQ(h.job(job)["state"], "claimed");
    h.clock->jump(1s);
    const json expired = h.job(job);
    EXPECT_EQ(expired["state"], "failed");
    // Sets this failure apart from a reported one: the server doesn't know whether the paper came
    // out, so it must not offer the job again.
    EXPECT_EQ(expired["unconfirmed"], true);
    EXPECT_TRUE(expired["error"].is_string());
    EXPECT_TRUE(h.pull(bar, {1}).empty()) << "an expired claim is never handed out again";
    EXPECT_TRUE(h.pull(kitchen, {1}).empty());

    // The holder's late word still says what happened, once.
    EXPECT_EQ(h.ack(kitchen, job, {{"success", true}}).status, 200);
    EXPECT_EQ(h.job(job)["state"], "printed");
    EXPECT_EQ(h.job(job)["unconfirmed"], false);
    EXPECT_EQ(h.ack(kitchen, job, {{"success", false}, {"error", "Paper jam"}}).status, 409);
    EXPECT_EQ(events(job), (std::vector<std::string>{"queued", "claimed", "lease_expired", "printed"}));
}

// Not a fixture test, because the options have to be given to the harness when it is built.
TEST(DevServerLease, TheLeaseAndHandBackWindowAreConfigurable)
{
    DevServerOptions options;
    options.claimLease = 10s;
    options.handBackWindow = 0s;
    DevServerHarness h(options);
    h.addPrinter(1);
    const QString token = h.pair();
    const int first = h.queueJob(1);
    const int second = h.queueJob(1);
    // The limit of 1 leaves the second job in the queue, so its claim starts after the jump and
    // isn't touched by the first one's expiry.
    ASSERT_EQ(h.pull(token, {1}, 1), std::vector<int>{first});
    h.clock->jump(10s);
    EXPECT_EQ(h.job(first)["state"], "failed");

    ASSERT_EQ(h.pull(token, {1}, 1), std::vector<int>{second});
    ASSERT_EQ(h.ack(token, second, {{"success", false}, {"unreachable", true}}).status, 200);
    // The same device gets the job back with the clock unmoved: a window of 0 s is over as soon as
    // it starts.
    EXPECT_EQ(h.pull(token, {1}, 1), std::vector<int>{second}) << "without a hand-back window it comes straight back";
}

TEST_F(DevServerJobs, PrintersAndPullCarryThePollPolicyTheAdminSet)
{
    // The half second checks that fractions are kept and not rounded to whole seconds.
    EXPECT_EQ(h.call("PUT", "/admin/poll", {{"interval_seconds", 45}, {"interval_seconds_no_push", 0.5}}).status, 200);
    const DevAnswer printers = h.call("GET", "/api/bridge/printers", nullptr, kitchen);
    ASSERT_EQ(printers.status, 200);
    EXPECT_EQ(printers.json["poll"], json({{"interval_seconds", 45}, {"interval_seconds_no_push", 0.5}}));
    ASSERT_EQ(printers.json["printers"].size(), 2u);
    EXPECT_EQ(printers.json["printers"][0],
              json({{"id", 1}, {"name", "Printer 1"}, {"ip", "192.168.1.51"}, {"paper_width_mm", 80}}));

    h.call("PUT", "/admin/poll", {{"omit", true}});
    const DevAnswer pulled = h.call("POST", "/api/bridge/print/pull", {{"reachable_printer_ids", {1}}}, kitchen);
    // With the policy omitted the key is absent altogether, not null, while an empty job list is
    // still sent as an array.
    EXPECT_FALSE(pulled.json.contains("poll"));
    EXPECT_EQ(pulled.json["jobs"], json::array());
}

// Restored from a backup older than its jobs: the queue starts empty at id 1 again, the paired devices'
// tokens still work, and the next job 1 is a new job with other bytes, offered like any other.
TEST_F(DevServerJobs, RestartingJobIdsForgetsTheJobsAndOffersNewOnesUnderTheOldIds)
{
    const int old = h.queueJob(1, "b2xk");
    ASSERT_EQ(h.pull(kitchen, {1}), std::vector<int>{old});
    ASSERT_EQ(h.ack(kitchen, old, {{"success", true}}).status, 200);
    // Left unclaimed on purpose: together with the printed job it makes the two forgotten ones, so
    // the restart drops waiting jobs as well as settled ones.
    h.queueJob(2);

    const DevAnswer restarted = h.call("POST", "/admin/jobs/restart-ids");
    ASSERT_EQ(restarted.status, 200);
    EXPECT_EQ(restarted.json["forgotten"], 2);
    EXPECT_TRUE(h.call("GET", "/admin/jobs").json["jobs"].empty());

    const int reused = h.queueJob(1, "bmV3");
    // The same id as the forgotten job, but with another payload; the pull below must deliver the
    // new bytes.
    EXPECT_EQ(reused, old);
    const DevAnswer offered =
        h.call("POST", "/api/bridge/print/pull", {{"reachable_printer_ids", {1}}, {"limit", 5}}, kitchen);
    ASSERT_EQ(offered.status, 200);
    ASSERT_EQ(offered.json["jobs"].size(), 1u);
    EXPECT_EQ(offered.json["jobs"][0]["id"], reused);
    EXPECT_EQ(offered.json["jobs"][0]["escpos"], "bmV3");
    EXPECT_EQ(h.ack(kitchen, reused, {{"success", true}}).status, 200);
    // The history starts afresh. Anything kept from the old job under this id would show up here
    // as extra events.
    EXPECT_EQ(events(reused), (std::vector<std::string>{"queued", "claimed", "printed"}));

    // The next id can also be chosen: 500 goes to the very next job, whichever printer it is for,
    // and 0 is refused as an id.
    EXPECT_EQ(h.call("POST", "/admin/jobs/restart-ids", {{"next_id", 500}}).json["next_id"], 500);
    EXPECT_EQ(h.queueJob(2), 500);
    EXPECT_EQ(h.call("POST", "/admin/jobs/restart-ids", {{"next_id", 0}}).status, 422);
}
