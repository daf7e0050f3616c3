/*
 * Checks how a printer is read from JSON, what its address and reachability imply, and what
 * copyWith() changes. Reading forgives absent, null and unknown keys and cuts off fractions, but a
 * value of the wrong type throws JsonTypeError. Reachability and source address are not part of
 * the JSON used here; they are set on the object or through copyWith().
 */
#include "bridge/models/bridge_printer.h"
#include "bridge/models/json_read.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(BridgePrinter, WithOnlyAnIdTakesTheDefaults)
{
    const BridgePrinter printer = BridgePrinter::fromJson(json::parse(R"({"id": 4})"));
    EXPECT_EQ(printer.id, 4);
    EXPECT_EQ(printer.name, QString());
    EXPECT_FALSE(printer.outletId.has_value());
    EXPECT_FALSE(printer.ip.has_value());
    EXPECT_EQ(printer.paperWidthMm, 80);
    EXPECT_FALSE(printer.reachable);
    EXPECT_FALSE(printer.sourceAddress.has_value());
    EXPECT_FALSE(printer.isNetworked());
    EXPECT_TRUE(printer.isServiceable());
}

// Fractions are cut off, not rounded: 58.7 gives 58 and 2.5 gives 2. The unknown key "extra" is
// ignored.
TEST(BridgePrinter, ReadsEveryFieldAndTruncatesNumbers)
{
    const BridgePrinter printer = BridgePrinter::fromJson(json::parse(
        R"({"id": 7, "name": "Kitchen", "outlet_id": 2.5, "ip": "10.0.0.9", "paper_width_mm": 58.7, "extra": [1]})"));
    EXPECT_EQ(printer.id, 7);
    EXPECT_EQ(printer.name, QStringLiteral("Kitchen"));
    EXPECT_EQ(printer.outletId, 2);
    EXPECT_EQ(printer.ip, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(printer.paperWidthMm, 58);
}

// Null counts as absent, even for the id, which becomes 0. A print job is stricter and refuses a
// null id.
TEST(BridgePrinter, NullValuesTakeTheDefaults)
{
    const BridgePrinter printer = BridgePrinter::fromJson(
        json::parse(R"({"id": null, "name": null, "outlet_id": null, "ip": null, "paper_width_mm": null})"));
    EXPECT_EQ(printer.id, 0);
    EXPECT_EQ(printer.name, QString());
    EXPECT_FALSE(printer.outletId.has_value());
    EXPECT_FALSE(printer.ip.has_value());
    EXPECT_EQ(printer.paperWidthMm, 80);
}

// No conversion is tried: "4" in quotes is not a number and true is not an id. The last text is
// valid JSON but a string, so the root has to be an object as well.
TEST(BridgePrinter, RejectsWronglyTypedValues)
{
    for (const char *text : {R"({"id": "4"})", R"({"name": 4})", R"({"outlet_id": true})", R"({"ip": ["10.0.0.9"]})",
                             R"({"paper_width_mm": "80"})", R"("printer")"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(BridgePrinter::fromJson(json::parse(text)), JsonTypeError);
    }
}

TEST(BridgePrinter, NetworkedWhenTheAddressHasContentAndServiceableWhenReachedOrUnaddressed)
{
    const struct {
        std::optional<QString> ip;
        bool reachable;
        bool networked;
        bool serviceable;
    } cases[] = {
        {std::nullopt, false, false, true},
        {QString(), false, false, true},
        {QStringLiteral("   "), false, false, true},
        {QStringLiteral("\t10.0.0.9 "), false, true, false},
        {QStringLiteral("10.0.0.9"), false, true, false},
        {QStringLiteral("10.0.0.9"), true, true, true},
    };
    for (const auto &c : cases) {
        // The placeholder keeps an absent address apart from an empty one in the failure text.
        SCOPED_TRACE(c.ip.value_or(QStringLiteral("<absent>")).toStdString() + (c.reachable ? " reachable" : ""));
        BridgePrinter printer;
        printer.ip = c.ip;
        printer.reachable = c.reachable;
        EXPECT_EQ(printer.isNetworked(), c.networked);
        EXPECT_EQ(printer.isServiceable(), c.serviceable);
    }
}

TEST(BridgePrinter, CopyWithSetsReachabilityAndReplacesKeepsOrClearsTheSourceAddress)
{
    BridgePrinter original = BridgePrinter::fromJson(
        json::parse(R"({"id": 7, "name": "Bar", "outlet_id": 2, "ip": "10.0.0.9", "paper_width_mm": 58})"));
    const QHostAddress current(QStringLiteral("10.0.0.2"));
    const QHostAddress found(QStringLiteral("192.168.5.3"));
    original.sourceAddress = current;

    const struct {
        const char *name;
        bool reachable;
        bool clear;
        std::optional<QHostAddress> given;
        std::optional<QHostAddress> expected;
    } cases[] = {
        {"answered", true, false, found, found},
        {"did not answer", false, true, std::nullopt, std::nullopt},
        {"clearing wins over a given address", true, true, found, std::nullopt},
        {"nothing given keeps the current address", true, false, std::nullopt, current},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const BridgePrinter copy = original.copyWith(c.reachable, c.clear, c.given);
        EXPECT_EQ(copy.reachable, c.reachable);
        EXPECT_EQ(copy.sourceAddress, c.expected);
        // The fields that copyWith() takes no argument for must carry over unchanged.
        EXPECT_EQ(copy.id, 7);
        EXPECT_EQ(copy.name, QStringLiteral("Bar"));
        EXPECT_EQ(copy.outletId, 2);
        EXPECT_EQ(copy.ip, QStringLiteral("10.0.0.9"));
        EXPECT_EQ(copy.paperWidthMm, 58);
    }
    // The cases all copy from this one object, so it must still hold its own address and be
    // unreachable afterwards.
    EXPECT_EQ(original.sourceAddress, current);
    EXPECT_FALSE(original.reachable);
}
