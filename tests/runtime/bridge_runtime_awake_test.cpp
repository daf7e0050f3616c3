// Awake while printing: the runtime holds the sleep inhibitor while a drain prints, on virtual time.
#include "support/runtime_fixture.h"

using namespace std::chrono_literals;

namespace {

// Records what was asked of it, with the virtual time of each change.
class RecordingSleepInhibitor final : public SleepInhibitor {
public:
    explicit RecordingSleepInhibitor(std::shared_ptr<VirtualScheduler> clock) : clock_(std::move(clock)) {}

    void acquire(const QString &why) override
    {
        reasons.append(why);
        events.push_back({true, clock_->monotonicNow()});
    }
    void release() override { events.push_back({false, clock_->monotonicNow()}); }

    // The time is the virtual monotonic one, so the difference between two events is an exact
    // duration that a test can compare with ==.
    struct Event {
        bool acquired;
        Instant at;
    };
    std::vector<Event> events;
    QStringList reasons;

private:
    std::shared_ptr<VirtualScheduler> clock_;
};

class BridgeRuntimeAwake : public RuntimeFixture {
protected:
    void SetUp() override
    {
        // Put in place before the start, so that the run has this inhibitor from its first drain
        // on.
        BridgeRuntimeTestAccess::sleepInhibitor(*runtime) = inhibitor;
        pair();
        givePrinter();
        startAndSettle();
    }

    // The scheduler belongs to the base fixture, which is constructed first, so it exists when
    // this initialiser runs.
    std::shared_ptr<RecordingSleepInhibitor> inhibitor = std::make_shared<RecordingSleepInhibitor>(scheduler);
};

} // namespace

TEST_F(BridgeRuntimeAwake, HeldFromTheFirstJobUntilTheDrainEnds)
{
    // Nothing to print: not held at all.
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_TRUE(inhibitor->events.empty());

    printDuration = 2s;
    server->pullAnswers.push_back({job(1), job(2)});
    const Instant began = scheduler->monotonicNow();
    runToEnd(*scheduler, runtime->drainQueue().wait());

    ASSERT_EQ(deliveries.size(), 2u);
    // One acquire and one release for two jobs of 2 s each. Had the hold been dropped between the
    // jobs, there would be more events, and a release after job 1 would come at about 2 s and miss
    // the 4 s bound.
    ASSERT_EQ(inhibitor->events.size(), 2u);
    EXPECT_TRUE(inhibitor->events[0].acquired);
    EXPECT_LT(inhibitor->events[0].at - began, 1s);
    EXPECT_FALSE(inhibitor->events[1].acquired);
    EXPECT_GE(inhibitor->events[1].at - began, 4s) << "held through both jobs";
    EXPECT_LT(inhibitor->events[1].at - began, 5s) << "released as soon as the drain ends";
    EXPECT_EQ(inhibitor->reasons, QStringList{"Printing tickets"});
}

TEST_F(BridgeRuntimeAwake, NeverHeldLongerThanThirtySeconds)
{
    printDuration = 20s;
    server->pullAnswers.push_back({job(1), job(2), job(3)});
    const Instant began = scheduler->monotonicNow();
    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_EQ(deliveries.size(), 3u);
    // Three jobs of 20 s take 60 s, so the 30 s limit falls within job 2. The release does not end
    // the drain: job 3 is still delivered, without a second acquire.
    ASSERT_EQ(inhibitor->events.size(), 2u) << "not taken again within the same drain";
    EXPECT_FALSE(inhibitor->events[1].acquired);
    EXPECT_EQ(inhibitor->events[1].at - inhibitor->events[0].at, 30s);
    EXPECT_GE(scheduler->monotonicNow() - began, 60s);

    // The next drain that prints holds it again.
    printDuration = 1s;
    server->pullAnswers.push_back({job(4)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    // The counts run on from the first drain: events 0 and 1 are its pair, 2 and 3 belong to the
    // new one.
    ASSERT_EQ(inhibitor->events.size(), 4u);
    EXPECT_TRUE(inhibitor->events[2].acquired);
    EXPECT_FALSE(inhibitor->events[3].acquired);
}
