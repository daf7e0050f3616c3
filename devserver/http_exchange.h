#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// One request as the routes see it, copied out of the transport so it can be answered later.
struct HttpCall {
    QByteArray method; // "GET", "POST", …
    QString path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of a header, matched without regard to letter case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    // The body as a JSON object; an empty body counts as {}. A body without a JSON Content-Type fails with
    // HttpError 415; anything but an object, or one nested deeper than any real request, with 400.
    nlohmann::json jsonBody() const;
    // Whether the Content-Type header names JSON ("application/json", parameters allowed).
    bool hasJsonContentType() const;
};

struct HttpAnswer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    // The device the call was made by, for the log line.
    std::optional<int> deviceId;
};

// What a route throws to turn a request down with a text "message".
struct HttpError {
    int status;
    QString message;
};

HttpAnswer jsonAnswer(int status, const nlohmann::ordered_json &body);
HttpAnswer messageAnswer(int status, const QString &message);

// Readers for request bodies: a missing key or null gives nullopt, a value of another type throws
// HttpError 422 naming the key.
std::optional<QString> optionalText(const nlohmann::json &object, const char *key);
std::optional<bool> optionalBool(const nlohmann::json &object, const char *key);
std::optional<qint64> optionalInteger(const nlohmann::json &object, const char *key);
QString requiredText(const nlohmann::json &object, const char *key);
qint64 requiredInteger(const nlohmann::json &object, const char *key);
