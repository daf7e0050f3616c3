/*
 * Checks how the two polling intervals, with and without push, are read from JSON and kept within
 * limits. Each has its own default and its own bounds, and defaultPollPolicy is the result when
 * neither key is given.
 */
#include "bridge/models/json_read.h"
#include "bridge/models/poll_policy.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PollPolicy, FallsBackForNonNumbersAndSubSecondValuesAndHoldsTheRestBetweenTheBounds)
{
    const struct {
        json value; // null here stands for both absent and null
        std::chrono::seconds interval;
        std::chrono::seconds intervalNoPush;
    } cases[] = {
        {nullptr, 120s, 20s},
        {0, 120s, 20s},
        {-5, 120s, 20s},
        {0.5, 120s, 20s},
        {"45", 120s, 20s},
        {"text", 120s, 20s},
        {true, 120s, 20s},
        {json::array({45}), 120s, 20s},
        {3, 30s, 5s},
        {10, 30s, 10s},
        {45.9, 45s, 45s},
        {200, 200s, 120s},
        {700, 600s, 120s},
        {1e300, 600s, 120s},
        {18446744073709551615ULL, 600s, 120s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json object = {{"interval_seconds", c.value}, {"interval_seconds_no_push", c.value}};
        const PollPolicy policy = PollPolicy::fromJson(object);
        EXPECT_EQ(policy.interval, c.interval);
        EXPECT_EQ(policy.intervalNoPush, c.intervalNoPush);
    }
}

// Each value would change under the other key's bounds, 300 to 120 and 15 to 30, so mixed-up keys
// would show.
TEST(PollPolicy, ReadsEachKeyOnItsOwn)
{
    const PollPolicy policy =
        PollPolicy::fromJson(json::parse(R"({"interval_seconds": 300, "interval_seconds_no_push": 15})"));
    EXPECT_EQ(policy.interval, 300s);
    EXPECT_EQ(policy.intervalNoPush, 15s);
}

TEST(PollPolicy, AnEmptyObjectGivesTheDefaultPolicy)
{
    EXPECT_EQ(PollPolicy::fromJson(json::object()), defaultPollPolicy);
    EXPECT_EQ(defaultPollPolicy.interval, 120s);
    EXPECT_EQ(defaultPollPolicy.intervalNoPush, 20s);
}

TEST(PollPolicy, EqualExactlyWhenBothDurationsAreEqual)
{
    EXPECT_EQ(PollPolicy(60s, 10s), PollPolicy(60s, 10s));
    EXPECT_NE(PollPolicy(60s, 10s), PollPolicy(60s, 11s));
    EXPECT_NE(PollPolicy(60s, 10s), PollPolicy(61s, 10s));
}

// Infinity is refused, not held at the upper bound as 1e300 is. JSON text cannot express it, so
// the object is built in code.
TEST(PollPolicy, NonFiniteNumbersFailTheParse)
{
    const json object = {{"interval_seconds", std::numeric_limits<double>::infinity()}};
    EXPECT_THROW(PollPolicy::fromJson(object), JsonTypeError);
}
