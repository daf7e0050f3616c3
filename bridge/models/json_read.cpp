/*
 * Reads typed values out of parsed JSON for the model classes. The optional and "OrEmpty" readers
 * all look the key up through find, which folds missing and null into one case, and then check the
 * type, throwing JsonTypeError on a mismatch. Nothing is converted between types except by
 * textForm, and by toInteger, which cuts fractions. Readers that return references or pointers
 * point into the caller's JSON or at a shared empty value, so the JSON must outlive them.
 */
#include "json_read.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace json_read {

namespace {

// Being noreturn, it can end a function that must return a value, as in toInteger. Text under
// "port" gives: "port" should be a number, not string.
[[noreturn]] void wrongType(const char *key, const char *expected, const nlohmann::json &value)
{
    throw JsonTypeError(std::string("\"") + key + "\" should be " + expected + ", not " + value.type_name());
}

const nlohmann::json &emptyObject()
{
    // Static, because callers keep the returned reference after the call; a local object would
    // leave it dangling.
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

const nlohmann::json &emptyList()
{
    static const nlohmann::json empty = nlohmann::json::array();
    return empty;
}

// Deeper than any real answer nests; the JSON writer recurses once per level, so a value nested tens of
// thousands of levels deep would overflow the stack while being turned into text.
constexpr int kMaxTextFormDepth = 64;

bool nestedDeeperThan(const nlohmann::json &value, int limit)
{
    return jsonNestedDeeperThan(value, limit);
}

} // namespace

const nlohmann::json &requireObject(const nlohmann::json &value, const char *what)
{
    if (!value.is_object())
        wrongType(what, "an object", value);
    return value;
}

const nlohmann::json *find(const nlohmann::json &object, const char *key)
{
    // The library's find gives end() for a value that is not an object, so such a value reads as
    // having no keys; callers that must reject it call requireObject first.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

qint64 toInteger(const nlohmann::json &value, const char *key)
{
    // The library counts unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<quint64>();
        // Without this check a value above 9223372036854775807 would turn negative in the cast.
        if (number > quint64(std::numeric_limits<qint64>::max()))
            throw JsonTypeError(std::string("\"") + key + "\" is out of range");
        return qint64(number);
    }
    if (value.is_number_float()) {
        // Truncating comes before the range check: 2.9 gives 2 and -2.9 gives -2.
        const double truncated = std::trunc(value.get<double>());
        // 2^63 is exactly representable; anything at or beyond it (or NaN, or infinity) has no integer.
        constexpr double limit = 9223372036854775808.0;
        // The bounds are uneven because -2^63 fits in qint64 and 2^63 does not. The check must
        // precede the cast, which is undefined for values out of range.
        if (!std::isfinite(truncated) || truncated >= limit || truncated < -limit)
            throw JsonTypeError(std::string("\"") + key + "\" is not a finite number in range");
        return qint64(truncated);
    }
    wrongType(key, "a number", value);
}

std::optional<qint64> optionalInteger(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return toInteger(*value, key);
}

std::optional<QString> optionalText(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = find(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(key, "text", *value);
    return QString::fromStdString(value->get_ref<const std::string &>());
}

std::optional<bool> optionalBool(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = find(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        wrongType(key, "true or false", *value);
    return value->get<bool>();
}

const nlohmann::json &objectOrEmpty(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = find(object, key);
    if (!value)
        return emptyObject();
    if (!value->is_object())
        wrongType(key, "an object", *value);
    return *value;
}

const nlohmann::json &listOrEmpty(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = find(object, key);
    if (!value)
        return emptyList();
    if (!value->is_array())
        wrongType(key, "a list", *value);
    return *value;
}

// The result is dropped on purpose; the call matters for its throw when the value has the wrong
// type.
void checkInteger(const nlohmann::json &object, const char *key)
{
    (void)optionalInteger(object, key);
}

void checkText(const nlohmann::json &object, const char *key)
{
    (void)optionalText(object, key);
}

QString textForm(const nlohmann::json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    // Must run before dump, which recurses. 64 nested lists pass and a 65th throws.
    if (nestedDeeperThan(value, kMaxTextFormDepth))
        throw JsonTypeError("a value is nested too deeply to be read as text");
    // Compact output on one line; invalid UTF-8 is replaced rather than making dump throw.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace json_read
