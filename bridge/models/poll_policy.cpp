#include "poll_policy.h"

#include "json_read.h"

#include <cmath>

namespace {

using std::chrono::seconds;

// A server value in whole seconds, bounded; anything that is not a number of at least one second falls
// back to the default, so a broken policy can neither stop polling nor hammer the server.
seconds _clamp(const nlohmann::json &object, const char *key, seconds fallback, seconds maximum, seconds minimum)
{
    const nlohmann::json *value = json_read::find(object, key);
    if (!value || !value->is_number())
        return fallback;
    const double number = value->get<double>();
    if (!std::isfinite(number))
        throw JsonTypeError(std::string("\"") + key + "\" is not a finite number");
    const double truncated = std::trunc(number);
    if (truncated < 1)
        return fallback;
    // Compared as doubles, so even an absurdly large value lands on the maximum.
    if (truncated < double(minimum.count()))
        return minimum;
    if (truncated > double(maximum.count()))
        return maximum;
    return seconds(qint64(truncated));
}

} // namespace

PollPolicy PollPolicy::fromJson(const nlohmann::json &json)
{
    json_read::requireObject(json, "poll");
    return PollPolicy(_clamp(json, "interval_seconds", seconds(120), seconds(600), seconds(30)),
                      _clamp(json, "interval_seconds_no_push", seconds(20), seconds(120), seconds(5)));
}
