#pragma once

#include <nlohmann/json.hpp>

#include <chrono>

// How often to poll the server for jobs: `interval` while the push connection is up, `intervalNoPush`
// while it is down. Values from the server are bounded.
class PollPolicy {
public:
    constexpr PollPolicy(std::chrono::seconds interval_, std::chrono::seconds intervalNoPush_)
        : interval(interval_), intervalNoPush(intervalNoPush_)
    {}

    std::chrono::seconds interval;
    std::chrono::seconds intervalNoPush;

    // Reads "interval_seconds" and "interval_seconds_no_push"; missing, non-numeric or sub-second
    // values fall back to the defaults, the rest are held between the bounds.
    static PollPolicy fromJson(const nlohmann::json &json);

    friend bool operator==(const PollPolicy &, const PollPolicy &) = default;
};

inline constexpr PollPolicy defaultPollPolicy{std::chrono::seconds(120), std::chrono::seconds(20)};
