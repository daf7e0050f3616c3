#pragma once

#include <nlohmann/json.hpp>

#include <chrono>

// How often to poll the server for jobs: `interval` while the push connection is up, `intervalNoPush`
// while it is down. Values from the server are bounded.
class PollPolicy {
public:
    constexpr PollPolicy(std::chrono::seconds interval, std::chrono::seconds intervalNoPush)
        : interval(interval), intervalNoPush(intervalNoPush)
    {
    }

    std::chrono::seconds interval;
    std::chrono::seconds intervalNoPush;

    static PollPolicy fromJson(const nlohmann::json &json);

    friend bool operator==(const PollPolicy &, const PollPolicy &) = default;
};

inline constexpr PollPolicy defaultPollPolicy{std::chrono::seconds(120), std::chrono::seconds(20)};
