/*
 * Gives routes a checked view of the request body and the means to build answers. jsonBody()
 * checks for an empty body, the content type, the syntax and the depth in that order, and the
 * readers below then take single keys from the object. A failed check throws HttpError, which the
 * server turns into a JSON message with that status. The required readers build on the optional
 * ones, so null counts as missing in both.
 */
#include "http_exchange.h"

#include "bridge/models/json_read.h"

#include <cmath>

namespace {
constexpr int kMaxBodyDepth = 64;
} // namespace

QByteArray HttpCall::header(const QByteArray &name) const
{
    // If a header is repeated, the first one wins.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

nlohmann::json HttpCall::jsonBody() const
{
    // Tested before the content type, so a call without a body needs no Content-Type header.
    if (body.trimmed().isEmpty())
        return nlohmann::json::object();
    // A JSON body says that it is one, as every real client of this API does.
    if (!hasJsonContentType())
        throw HttpError{415, QStringLiteral("Send the request body as application/json.")};
    // With exceptions switched off, bad syntax comes back as a discarded value. It can then be
    // answered with 400 here instead of the 422 given for JSON exceptions.
    nlohmann::json parsed = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        throw HttpError{400, QStringLiteral("The request body must be a JSON object.")};
    // Reading and echoing a value recurses once per level.
    if (jsonNestedDeeperThan(parsed, kMaxBodyDepth))
        throw HttpError{400, QStringLiteral("The request body is nested too deeply.")};
    return parsed;
}

bool HttpCall::hasJsonContentType() const
{
    // "Application/JSON; charset=utf-8" is cut at the semicolon and lowered to "application/json".
    const QByteArray type = header("Content-Type").split(';').first().trimmed().toLower();
    return type == "application/json";
}

HttpAnswer jsonAnswer(int status, const nlohmann::ordered_json &body)
{
    HttpAnswer answer;
    answer.status = status;
    answer.body = QByteArray::fromStdString(body.dump());
    return answer;
}

HttpAnswer messageAnswer(int status, const QString &message)
{
    return jsonAnswer(status, {{"message", message.toStdString()}});
}

namespace {

// Never returns, which is why the readers can use the value right after a failed check without a
// branch of their own.
[[noreturn]] void wrongType(const char *key, const char *expected)
{
    throw HttpError{422, QStringLiteral("\"%1\" must be %2.").arg(QLatin1String(key), QLatin1String(expected))};
}

const nlohmann::json *present(const nlohmann::json &object, const char *key)
{
    // The result points into the object and is valid only as long as that object is unchanged.
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

} // namespace

std::optional<QString> optionalText(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(key, "text");
    return QString::fromStdString(value->get<std::string>());
}

std::optional<bool> optionalBool(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        wrongType(key, "true or false");
    return value->get<bool>();
}

std::optional<qint64> optionalInteger(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *value = present(object, key);
    if (!value)
        return std::nullopt;
    // Whole numbers of any size a server would meet; fractions are cut toward zero.
    if (!value->is_number() || !std::isfinite(value->get<double>()) || std::fabs(value->get<double>()) > 9e15)
        wrongType(key, "a number");
    // 2.9 gives 2 and -2.9 gives -2. The 9e15 limit above is below 2^53, so the cast cannot
    // overflow and whole numbers are still exact as doubles.
    return value->is_number_float() ? qint64(value->get<double>()) : value->get<qint64>();
}

QString requiredText(const nlohmann::json &object, const char *key)
{
    const auto value = optionalText(object, key);
    if (!value)
        wrongType(key, "text");
    return *value;
}

qint64 requiredInteger(const nlohmann::json &object, const char *key)
{
    const auto value = optionalInteger(object, key);
    if (!value)
        wrongType(key, "a number");
    return *value;
}
