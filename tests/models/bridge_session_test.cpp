/*
 * Checks how a session and its realtime settings are read from JSON, and when those settings are
 * good enough to connect with. The session takes names and capabilities from the device and user
 * parts and hands the realtime part to RealtimeConfig, which keeps only usable print channels.
 * Missing or null parts give empty values, while a present value of the wrong type throws
 * JsonTypeError. Whether a channel is private affects two later steps: its name on the wire and
 * the need for an auth endpoint.
 */
#include "bridge/models/bridge_session.h"
#include "bridge/models/json_read.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Returns wire names rather than plain ones, so a comparison also shows which channels are
// private.
QStringList channelNames(const RealtimeConfig &config)
{
    QStringList names;
    for (const RealtimeChannel &channel : config.channels)
        names << channel.wireName();
    return names;
}

} // namespace

TEST(BridgeSession, ReadsDeviceProfileUserAndRealtime)
{
    const BridgeSession session = BridgeSession::fromJson(json::parse(R"({
        "device": {"id": 12, "name": "Front till", "platform": "macos", "capabilities": ["print_relay", "background"],
                   "profile": {"id": 3, "name": "Main street"}},
        "user": {"id": 8, "name": "Robin"},
        "realtime": {"key": "app-key", "host": "push.shop.test", "port": 6001, "scheme": "http",
                     "auth_endpoint": "https://shop.test/broadcasting/auth",
                     "channels": [{"purpose": "print", "name": "bridge.12", "event": "job.queued"}]}})"));

    EXPECT_EQ(session.deviceName, QStringLiteral("Front till"));
    EXPECT_EQ(session.capabilities, QStringList({"print_relay", "background"}));
    EXPECT_EQ(session.profileName, QStringLiteral("Main street"));
    EXPECT_EQ(session.userName, QStringLiteral("Robin"));
    ASSERT_TRUE(session.realtime.has_value());
    EXPECT_EQ(session.realtime->key, QStringLiteral("app-key"));
    EXPECT_EQ(session.realtime->host, QStringLiteral("push.shop.test"));
    EXPECT_EQ(session.realtime->port, 6001);
    EXPECT_EQ(session.realtime->scheme, QStringLiteral("http"));
    EXPECT_EQ(session.realtime->authEndpoint, QStringLiteral("https://shop.test/broadcasting/auth"));
    ASSERT_EQ(session.realtime->channels.size(), 1);
    EXPECT_EQ(session.realtime->channels[0].purpose, RealtimePurpose::print);
    EXPECT_EQ(session.realtime->channels[0].name, QStringLiteral("bridge.12"));
    EXPECT_EQ(session.realtime->channels[0].event, QStringLiteral("job.queued"));
    // The channel does not say whether it is private and so counts as private; the config is
    // usable only because an auth endpoint is given too.
    EXPECT_TRUE(session.realtime->isUsable());
}

// Absent and null are treated alike at both levels: the third text has a device whose inner parts
// are null. Without a realtime part the optional stays empty, instead of holding a config full of
// defaults.
TEST(BridgeSession, MissingOrNullPartsGiveEmptyNamesAndNoRealtime)
{
    for (const char *text : {R"({})", R"({"device": null, "user": null, "realtime": null})",
                             R"({"device": {"profile": null, "capabilities": null}})"}) {
        SCOPED_TRACE(text);
        const BridgeSession session = BridgeSession::fromJson(json::parse(text));
        EXPECT_EQ(session.deviceName, QString());
        EXPECT_TRUE(session.capabilities.isEmpty());
        EXPECT_EQ(session.profileName, QString());
        EXPECT_EQ(session.userName, QString());
        EXPECT_FALSE(session.realtime.has_value());
    }
}

// The profile is looked up inside the device only; one at the top level is ignored.
TEST(BridgeSession, AProfileBesideTheDeviceIsNotTheDevicesProfile)
{
    const BridgeSession session =
        BridgeSession::fromJson(json::parse(R"({"device": {"name": "Till"}, "profile": {"name": "Main street"}})"));
    EXPECT_EQ(session.profileName, QString());
}

// Strings are taken as they are and other elements become compact JSON, so {"a": 1} turns into
// {"a":1} without the space. Null is kept as the text "null", not dropped, so the result has as
// many entries as the input. The list itself must still be an array, as the next test shows.
TEST(BridgeSession, CapabilitiesOfAnyTypeBecomeTheirTextInOrder)
{
    const BridgeSession session = BridgeSession::fromJson(
        json::parse(R"({"device": {"capabilities": ["print_relay", 7, null, true, -2.5, {"a": 1}, ["x"]]}})"));
    EXPECT_EQ(session.capabilities,
              QStringList({"print_relay", "7", "null", "true", "-2.5", R"({"a":1})", R"(["x"])"}));
}

// Ids and the platform are checked for type although the tests read no field for them, so a wrong
// one fails the whole session. An error deep inside, such as "private": "yes" in a channel, is not
// contained either: it rejects the session and not just that channel.
TEST(BridgeSession, RejectsWronglyTypedValuesIncludingTestedOnlyOnes)
{
    const char *cases[] = {
        R"({"device": "till"})",
        R"({"device": {"id": "12"}})",
        R"({"device": {"name": 12}})",
        R"({"device": {"platform": 1}})",
        R"({"device": {"capabilities": "print_relay"}})",
        R"({"device": {"profile": "Main street"}})",
        R"({"device": {"profile": {"id": "3"}}})",
        R"({"device": {"profile": {"name": 3}}})",
        R"({"user": []})",
        R"({"user": {"id": "8"}})",
        R"({"user": {"name": false}})",
        R"({"realtime": []})",
        R"({"realtime": {"port": "443"}})",
        R"({"realtime": {"channels": {}}})",
        R"({"realtime": {"channels": [{"private": "yes"}]}})",
        R"({"realtime": {"channels": [{"purpose": 1}]}})",
        R"([])",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(BridgeSession::fromJson(json::parse(text)), JsonTypeError);
    }
}

// Port and scheme have defaults, but key, host and channels have none, so a config read from an
// empty object is not usable.
TEST(RealtimeConfig, DefaultsToPort443OverHttpsWithNothingElse)
{
    const RealtimeConfig config = RealtimeConfig::fromJson(json::object());
    EXPECT_EQ(config.key, QString());
    EXPECT_EQ(config.host, QString());
    EXPECT_EQ(config.port, 443);
    EXPECT_EQ(config.scheme, QStringLiteral("https"));
    EXPECT_TRUE(config.channels.isEmpty());
    EXPECT_EQ(config.authEndpoint, QString());
    EXPECT_FALSE(config.isUsable());
}

// Of ten entries two remain. Entries that are not objects are skipped without an error, unlike an
// object with a wrongly typed value, which throws. The purpose is compared with its case, so
// "Print" is dropped, and an empty name or a missing event makes a channel unusable. "a" is marked
// public and keeps its name; "b" says nothing, counts as private and becomes "private-b".
TEST(RealtimeConfig, KeepsOnlyUsablePrintChannelsInTheirOrder)
{
    const RealtimeConfig config = RealtimeConfig::fromJson(json::parse(R"({"channels": [
        {"purpose": "print", "name": "a", "event": "job", "private": false},
        "print",
        7,
        null,
        {"purpose": "Print", "name": "upper", "event": "job"},
        {"purpose": "orders", "name": "orders", "event": "job"},
        {"name": "no-purpose", "event": "job"},
        {"purpose": "print", "name": "", "event": "job"},
        {"purpose": "print", "name": "no-event"},
        {"purpose": "print", "name": "b", "event": "job"}
    ]})"));
    EXPECT_EQ(channelNames(config), QStringList({"a", "private-b"}));
}

// Key, host and at least one channel are required in every case, and the auth endpoint as soon as
// one channel is private: a public and a private channel together fail without it. Values are not
// trimmed, so a single space counts as content.
TEST(RealtimeConfig, UsableWithKeyHostAChannelAndAnAuthEndpointWhenAnyChannelIsPrivate)
{
    const json privateChannel = {{"purpose", "print"}, {"name", "p"}, {"event", "job"}};
    const json publicChannel = {{"purpose", "print"}, {"name", "q"}, {"event", "job"}, {"private", false}};
    // In nlohmann::json a brace list becomes an object only if each element is a pair starting
    // with a string. The channel lists hold objects, so they become arrays, even with two
    // elements.
    const struct {
        const char *name;
        json config;
        bool usable;
    } cases[] = {
        {"complete", {{"key", "k"}, {"host", "h"}, {"auth_endpoint", "a"}, {"channels", {privateChannel}}}, true},
        {"private without endpoint", {{"key", "k"}, {"host", "h"}, {"channels", {privateChannel}}}, false},
        {"public without endpoint", {{"key", "k"}, {"host", "h"}, {"channels", {publicChannel}}}, true},
        {"mixed without endpoint", {{"key", "k"}, {"host", "h"}, {"channels", {publicChannel, privateChannel}}}, false},
        {"white space is content",
         {{"key", " "}, {"host", " "}, {"auth_endpoint", " "}, {"channels", {privateChannel}}},
         true},
        {"no key", {{"host", "h"}, {"auth_endpoint", "a"}, {"channels", {privateChannel}}}, false},
        {"no host", {{"key", "k"}, {"auth_endpoint", "a"}, {"channels", {privateChannel}}}, false},
        {"no channels", {{"key", "k"}, {"host", "h"}, {"auth_endpoint", "a"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RealtimeConfig::fromJson(c.config).isUsable(), c.usable);
    }
}

TEST(RealtimeChannel, IsPrivateUnlessSaidOtherwiseAndNamesItselfOnTheWireAccordingly)
{
    const RealtimeChannel privateChannel =
        RealtimeChannel::fromJson(json::parse(R"({"name": "bridge.1", "event": "e"})"));
    EXPECT_TRUE(privateChannel.isPrivate);
    EXPECT_EQ(privateChannel.purpose, RealtimePurpose::unknown);
    EXPECT_EQ(privateChannel.wireName(), QStringLiteral("private-bridge.1"));
    // Usable despite its unknown purpose: a channel judges only its own name and event, so the
    // config has to check the purpose separately.
    EXPECT_TRUE(privateChannel.isUsable());

    const RealtimeChannel publicChannel =
        RealtimeChannel::fromJson(json::parse(R"({"name": "bridge.1", "private": false})"));
    EXPECT_EQ(publicChannel.wireName(), QStringLiteral("bridge.1"));
    // Being public does not make up for the missing event.
    EXPECT_FALSE(publicChannel.isUsable());
}

// The text carries the type name as a prefix, so a bare "print" would not match.
TEST(RealtimePurpose, TextFormNamesTheType)
{
    EXPECT_EQ(toString(RealtimePurpose::print), QStringLiteral("RealtimePurpose.print"));
    EXPECT_EQ(toString(RealtimePurpose::unknown), QStringLiteral("RealtimePurpose.unknown"));
}
