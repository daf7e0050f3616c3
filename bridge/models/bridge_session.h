#pragma once

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What a push channel is for.
enum class RealtimePurpose { print, unknown };
QString toString(RealtimePurpose purpose); // "RealtimePurpose.print"

// One push channel to subscribe to.
class RealtimeChannel {
public:
    RealtimePurpose purpose = RealtimePurpose::unknown;
    QString name;
    QString event;
    bool isPrivate = true;

    static RealtimeChannel fromJson(const nlohmann::json &json);
    bool isUsable() const;
    // "private-" + name for private channels, the name alone otherwise.
    QString wireName() const;
};

// How to reach the push service. `channels` only ever holds usable print channels.
class RealtimeConfig {
public:
    QString key;
    QString host;
    qint64 port = 443;
    QString scheme = QStringLiteral("https");
    QList<RealtimeChannel> channels;
    QString authEndpoint;

    static RealtimeConfig fromJson(const nlohmann::json &json);
    bool isUsable() const;
};

// Who this device is, as the server sees it.
class BridgeSession {
public:
    QString deviceName;
    QStringList capabilities;
    QString profileName;
    QString userName;
    std::optional<RealtimeConfig> realtime;

    static BridgeSession fromJson(const nlohmann::json &json);
};
