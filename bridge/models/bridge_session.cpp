/*
 * Reads the server's description of this device and of its push service out of JSON. The session
 * reader calls the config reader, which calls the channel reader for each listed object, so a
 * wrongly typed value that is read deep inside throws through all of them and no partial session
 * is returned. Missing values become defaults instead, so a config that parsed may still be unfit
 * to connect with; isUsable tells the two apart.
 */
#include "bridge_session.h"

#include "json_read.h"

using namespace json_read;

QString toString(RealtimePurpose purpose)
{
    switch (purpose) {
    case RealtimePurpose::print:
        return QStringLiteral("RealtimePurpose.print");
    case RealtimePurpose::unknown:
        break;
    }
    return QStringLiteral("RealtimePurpose.unknown");
}

RealtimeChannel RealtimeChannel::fromJson(const nlohmann::json &json)
{
    requireObject(json, "channel");
    RealtimeChannel channel;
    // Missing or unfamiliar text gives `unknown`, which makes the config reader drop the channel;
    // a value that is not text throws.
    channel.purpose =
        optionalText(json, "purpose") == QStringLiteral("print") ? RealtimePurpose::print : RealtimePurpose::unknown;
    channel.name = optionalText(json, "name").value_or(QString());
    channel.event = optionalText(json, "event").value_or(QString());
    // A channel that does not say is taken as private, so it gets the name prefix and makes an
    // auth endpoint necessary.
    channel.isPrivate = optionalBool(json, "private").value_or(true);
    return channel;
}

bool RealtimeChannel::isUsable() const
{
    return !name.isEmpty() && !event.isEmpty();
}

QString RealtimeChannel::wireName() const
{
    return isPrivate ? QStringLiteral("private-") + name : name;
}

RealtimeConfig RealtimeConfig::fromJson(const nlohmann::json &json)
{
    requireObject(json, "realtime");
    RealtimeConfig config;
    config.key = optionalText(json, "key").value_or(QString());
    config.host = optionalText(json, "host").value_or(QString());
    config.port = optionalInteger(json, "port").value_or(443);
    config.scheme = optionalText(json, "scheme").value_or(QStringLiteral("https"));
    // Only channels this device can subscribe to and that announce print jobs are kept; anything else
    // the server lists is for other clients.
    for (const nlohmann::json &element : listOrEmpty(json, "channels")) {
        // An element that is not an object is skipped, but an object with a wrongly typed field
        // still throws and fails the whole config.
        if (!element.is_object())
            continue;
        RealtimeChannel channel = RealtimeChannel::fromJson(element);
        if (channel.isUsable() && channel.purpose == RealtimePurpose::print)
            config.channels.append(std::move(channel));
    }
    config.authEndpoint = optionalText(json, "auth_endpoint").value_or(QString());
    return config;
}

bool RealtimeConfig::isUsable() const
{
    if (key.isEmpty() || host.isEmpty() || channels.isEmpty())
        return false;
    const bool anyPrivate = std::any_of(channels.cbegin(), channels.cend(),
                                        [](const RealtimeChannel &channel) { return channel.isPrivate; });
    // One private channel is enough to require the endpoint; with public channels alone it may be
    // empty.
    return !authEndpoint.isEmpty() || !anyPrivate;
}

BridgeSession BridgeSession::fromJson(const nlohmann::json &json)
{
    requireObject(json, "session");
    BridgeSession session;
    const nlohmann::json &device = objectOrEmpty(json, "device");
    checkInteger(device, "id");
    session.deviceName = optionalText(device, "name").value_or(QString());
    checkText(device, "platform");
    for (const nlohmann::json &capability : listOrEmpty(device, "capabilities"))
        session.capabilities.append(textForm(capability));

    // With no device, `device` is the shared empty object, so this lookup also yields an empty
    // object and the names stay "".
    const nlohmann::json &profile = objectOrEmpty(device, "profile");
    checkInteger(profile, "id");
    session.profileName = optionalText(profile, "name").value_or(QString());

    const nlohmann::json &user = objectOrEmpty(json, "user");
    checkInteger(user, "id");
    session.userName = optionalText(user, "name").value_or(QString());

    // Missing or null leaves `realtime` unset, whereas an empty object sets it to a config that is
    // not usable.
    if (const nlohmann::json *realtime = find(json, "realtime")) {
        requireObject(*realtime, "realtime");
        session.realtime = RealtimeConfig::fromJson(*realtime);
    }
    return session;
}
