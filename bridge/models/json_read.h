#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// A server answer held a value of the wrong JSON type. Not a server error: it reaches the caller as is.
class JsonTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that should have held encoded data (base64) did not.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed reads from a decoded server answer. A key that is missing or null reads as "not there"; a value
// of another JSON type throws JsonTypeError naming the key.
namespace json_read {

// The object itself, or JsonTypeError when `value` is not an object. `what` names it in the error.
const nlohmann::json &requireObject(const nlohmann::json &value, const char *what);

// The value under `key`, or nullptr when the key is missing or its value is null.
const nlohmann::json *find(const nlohmann::json &object, const char *key);

// A JSON number truncated toward zero. Non-finite or out-of-range numbers and non-numbers throw.
qint64 toInteger(const nlohmann::json &value, const char *key);

std::optional<qint64> optionalInteger(const nlohmann::json &object, const char *key);
std::optional<QString> optionalText(const nlohmann::json &object, const char *key);
std::optional<bool> optionalBool(const nlohmann::json &object, const char *key);

// The object under `key`; an empty object when the key is missing or null.
const nlohmann::json &objectOrEmpty(const nlohmann::json &object, const char *key);
// The array under `key`; an empty array when the key is missing or null.
const nlohmann::json &listOrEmpty(const nlohmann::json &object, const char *key);

// Type checks for values that are read but not kept.
void checkInteger(const nlohmann::json &object, const char *key);
void checkText(const nlohmann::json &object, const char *key);

// A value as text: a string as itself, anything else as its JSON text ("7", "null", "true"). Lists and
// objects nested more than 64 levels deep throw JsonTypeError.
QString textForm(const nlohmann::json &value);

} // namespace json_read

// Whether lists and objects in `value` nest deeper than `limit` levels; walks without recursing. The JSON
// writer recurses once per level, so text made of a hostile, deeply nested value would overflow the stack.
template<typename Json>
bool jsonNestedDeeperThan(const Json &value, int limit)
{
    std::vector<std::pair<const Json *, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        if (depth > limit)
            return true;
        for (const Json &child : *node)
            pending.emplace_back(&child, depth + 1);
    }
    return false;
}
