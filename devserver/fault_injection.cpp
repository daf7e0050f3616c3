/*
 * Builds faults from admin requests, keeps those in force and picks the one that applies to a
 * request. fromJson checks and completes the description, add() puts it in force and fixes its
 * end, and take() finds a match and counts it down. Acting on a fault is left to the caller.
 */
#include "fault_injection.h"

#include "http_exchange.h"

#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QStringList>

namespace {

bool pathMatches(const QString &pattern, const QString &path)
{
    const QStringList wanted = pattern.split(QLatin1Char('/'));
    const QStringList actual = path.split(QLatin1Char('/'));
    if (wanted.size() != actual.size())
        return false;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        if (wanted[i] != QLatin1String("*") && wanted[i] != actual[i])
            return false;
    }
    return true;
}

QByteArray htmlErrorPage(int status)
{
    return QStringLiteral("<!DOCTYPE html>\n<html><head><title>%1 Server Error</title></head>"
                          "<body><h1>%1 Server Error</h1><p>Something went wrong upstream.</p></body></html>\n")
        .arg(status)
        .toUtf8();
}

} // namespace

Fault Fault::fromJson(const nlohmann::json &object)
{
    Fault fault;
    fault.path = requiredText(object, "path");
    if (const auto status = optionalInteger(object, "status")) {
        // Only statuses the HTTP server has a reason phrase for can be sent.
        if (!QMetaEnum::fromType<QHttpServerResponder::StatusCode>().valueToKey(int(*status)))
            throw HttpError{422, QStringLiteral("\"status\" must be an HTTP status.")};
        fault.status = int(*status);
    }
    // The first of "message", "html" and "body" that is given wins; the others are then ignored.
    bool customBody = true;
    if (const auto message = optionalText(object, "message")) {
        fault.body = QByteArray::fromStdString(nlohmann::json{{"message", message->toStdString()}}.dump());
    } else if (optionalBool(object, "html").value_or(false)) {
        fault.body = htmlErrorPage(fault.status.value_or(502));
        fault.contentType = "text/html; charset=utf-8";
    } else if (const auto body = optionalText(object, "body")) {
        fault.body = body->toUtf8();
        fault.contentType =
            optionalText(object, "content_type").value_or(QStringLiteral("text/html; charset=utf-8")).toUtf8();
    } else {
        customBody = false;
    }
    // A body can only be sent with a status, so one given alone gets 502. With neither, the status
    // stays unset and the request is still handled normally, after any delay.
    if (customBody && !fault.status)
        fault.status = 502;
    fault.delay = Duration(std::max<qint64>(0, optionalInteger(object, "delay_ms").value_or(0)));
    fault.silent = optionalBool(object, "silent").value_or(false);
    fault.drop = optionalBool(object, "drop").value_or(false);
    // Zero or less becomes 0, which add() takes as a request to remove the path's fault without
    // putting a new one on.
    if (const auto times = optionalInteger(object, "times"))
        fault.remaining = int(std::max<qint64>(0, *times));
    if (const auto lasts = optionalInteger(object, "for_ms")) {
        if (*lasts < 1)
            throw HttpError{422, QStringLiteral("\"for_ms\" must be at least 1.")};
        fault.lasts = Duration(*lasts);
    }
    return fault;
}

void FaultInjection::add(Fault fault, const QDateTime &now)
{
    std::erase_if(faults_, [&](const Fault &existing) { return existing.path == fault.path; });
    if (fault.remaining && *fault.remaining <= 0)
        return;
    // Without a valid time no end is set, and the fault stays until it is used up, replaced or
    // cleared.
    if (fault.lasts && now.isValid())
        fault.until = now.addMSecs(fault.lasts->count());
    faults_.push_back(std::move(fault));
}

void FaultInjection::clear()
{
    faults_.clear();
}

std::optional<Fault> FaultInjection::take(const QString &path, const QDateTime &now)
{
    if (now.isValid())
        std::erase_if(faults_, [&](const Fault &fault) { return fault.until && *fault.until <= now; });
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!pathMatches(it->path, path))
            continue;
        // Copied before the countdown, because erase() invalidates the iterator. With "times" 2,
        // the first match leaves 1, the second reaches 0 and removes the fault, yet still gets its
        // copy.
        Fault fault = *it;
        if (it->remaining && --*it->remaining <= 0)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}
