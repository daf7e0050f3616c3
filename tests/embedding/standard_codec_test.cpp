/*
 * Checks the binary codec from both sides: what it encodes must decode to the same thing, and
 * damaged input must throw StandardCodecError instead of giving a value. Plain values are tested
 * first, then the method-call and reply messages built from them. The refusal tests use
 * hand-written bytes as well as real messages cut at successive lengths. Two helpers build the raw
 * bytes and the deeply nested lists.
 */
#include "embedding/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Takes ints so that values up to 255 can be listed without a narrowing error, and appends them
// one at a time so that zero bytes are kept.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Wraps the integer 1 in depth lists: nested(0) is 1 and nested(2) is [[1]]. It probes both sides
// of the codec's depth limit.
EncodableValue nested(int depth)
{
    EncodableValue value = 1;
    for (int i = 0; i < depth; ++i)
        value = EncodableList{value};
    return value;
}

} // namespace

TEST(StandardCodec, EveryKindOfValueComesBackAsItWent)
{
    const QByteArray withZeros = bytes({0, 1, 0, 255, 0});
    const QByteArray large(70000, 'x'); // needs the 4-byte size
    // The sizes are picked to reach different size encodings: 300 does not fit in one byte, and
    // 70000 is above 65535, the most two bytes can hold.
    const struct {
        const char *name;
        EncodableValue value;
    } cases[] = {
        {"null", EncodableValue()},
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"smallest integer", std::numeric_limits<int64_t>::min()},
        {"largest integer", std::numeric_limits<int64_t>::max()},
        {"negative integer", -42},
        {"double", 3.25},
        {"negative zero", -0.0},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"smallest double", std::numeric_limits<double>::denorm_min()},
        {"empty text", QString()},
        {"non-ASCII text", QString::fromUtf8("🖨 Bridge: Ünïcödé — 日本")},
        {"text that begins with a byte-order mark", QChar(0xFEFF) + QStringLiteral("mark")},
        {"text of 300 bytes (2-byte size)", QString(300, QLatin1Char('a'))},
        {"empty bytes", QByteArray()},
        {"bytes with zeros", withZeros},
        {"70000 bytes (4-byte size)", large},
        {"empty list", EncodableList{}},
        {"empty map", EncodableMap{}},
        {"list of every kind",
         EncodableList{EncodableValue(), true, 7, 1.5, "text", withZeros, EncodableList{}, EncodableMap{}}},
        {"map with keys of any kind, order kept", EncodableMap{{"b", 1},
                                                               {"a", EncodableList{1, 2}},
                                                               {7, "seven"},
                                                               {EncodableValue(), false},
                                                               {EncodableList{1}, withZeros}}},
        {"nested lists and maps",
         EncodableMap{{"outer", EncodableList{EncodableMap{{"inner", EncodableList{EncodableList{true}}}}}}}},
        {"as deep as allowed", nested(StandardCodec::maxDepth)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray encoded = StandardCodec::encodeValue(c.value);
        const EncodableValue decoded = StandardCodec::decodeValue(encoded);
        EXPECT_EQ(decoded, c.value) << decoded.debugText().toStdString();
        // Negative zero compares equal to zero, so the equality check above would miss a lost
        // sign.
        if (c.value.isDouble()) {
            EXPECT_EQ(std::signbit(decoded.toDouble()), std::signbit(c.value.toDouble()));
        }
    }
    // NaN is unequal to itself, so it cannot go through the table's equality check.
    EXPECT_TRUE(std::isnan(StandardCodec::decodeValue(StandardCodec::encodeValue(std::nan(""))).toDouble()));
}

TEST(StandardCodec, CallsAndRepliesComeBackAsTheyWent)
{
    const auto call = StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall("dock.setVisible", false));
    EXPECT_EQ(call.method, "dock.setVisible");
    EXPECT_EQ(call.argument, EncodableValue(false));

    // A null result still has a success envelope, which keeps it apart from the empty message that
    // means not implemented.
    const auto success = StandardCodec::decodeReply(StandardCodec::encodeSuccess(EncodableValue()));
    EXPECT_EQ(success.kind, StandardCodec::Reply::Kind::success);
    EXPECT_TRUE(success.result.isNull());

    const auto error =
        StandardCodec::decodeReply(StandardCodec::encodeError("denied", "no agent", EncodableMap{{"exit", 5}}));
    EXPECT_EQ(error.kind, StandardCodec::Reply::Kind::error);
    EXPECT_EQ(error.errorCode, "denied");
    EXPECT_EQ(error.errorMessage, "no agent");
    EXPECT_EQ(error.details, (EncodableValue(EncodableMap{{"exit", 5}})));

    EXPECT_EQ(StandardCodec::decodeReply(StandardCodec::encodeNotImplemented()).kind,
              StandardCodec::Reply::Kind::notImplemented);
}

TEST(StandardCodec, RefusesMalformedMessages)
{
    // The text holds multi-byte characters, so some of the cuts below fall inside a character.
    const QByteArray call = StandardCodec::encodeMethodCall("setStatus", QString::fromUtf8("🖨 Bridge: Idle"));
    const QByteArray reply = StandardCodec::encodeSuccess(EncodableList{1, "two", EncodableMap{{"k", 3.0}}});
    // Encoding one level too many is expected to work here; the limit is tested on the decoding
    // side.
    const QByteArray tooDeep = StandardCodec::encodeValue(nested(StandardCodec::maxDepth + 1));
    // Sizes and counts must be checked against the bytes that are left. The text entry promises 10
    // bytes and has 2; the first list entry claims over two billion items with one byte remaining.
    // In the last entry the 100000 bytes of 7 read in pairs, a list type and a count of seven, so
    // they open 50,000 nested lists, which a reader without a depth limit would follow by
    // recursion.
    const struct {
        const char *name;
        QByteArray value;
    } values[] = {
        {"nothing", QByteArray()},
        {"unknown type byte", bytes({0x09})},
        {"integer cut short", bytes({0x03, 1, 2, 3})},
        {"double cut short", bytes({0x04, 0})},
        {"text longer than the message", bytes({0x05, 10, 'a', 'b'})},
        {"4-byte size of 4 GB", bytes({0x06, 255, 0xff, 0xff, 0xff, 0xff, 'a'})},
        {"2-byte size cut short", bytes({0x06, 254, 1})},
        {"list counting more items than bytes", bytes({0x07, 255, 0xff, 0xff, 0xff, 0x7f, 0x00})},
        {"map counting more entries than bytes", bytes({0x08, 3, 0x00, 0x00})},
        {"map whose last value is missing", bytes({0x08, 1, 0x00})},
        {"text that is not UTF-8", bytes({0x05, 2, 0xc3, 0x28})},
        {"a byte after the value", bytes({0x00, 0x00})},
        {"nested deeper than allowed", tooDeep},
        {"one opening bracket after another", QByteArray(100000, char(0x07)) + bytes({1})},
    };
    for (const auto &c : values) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(StandardCodec::decodeValue(c.value), StandardCodecError);
    }

    // Starts at 0 because an empty message is no valid call, and stops one short of the full
    // length, which would decode.
    for (int cut = 0; cut < call.size(); ++cut)
        EXPECT_THROW(StandardCodec::decodeMethodCall(call.left(cut)), StandardCodecError) << "call cut at " << cut;
    for (int cut = 1; cut < reply.size(); ++cut) // an empty reply is the not-implemented one
        EXPECT_THROW(StandardCodec::decodeReply(reply.left(cut)), StandardCodecError) << "reply cut at " << cut;

    // Both values are complete, an integer and a null, so the refusal has to come from the type of
    // the first one and not from missing bytes.
    EXPECT_THROW(StandardCodec::decodeMethodCall(StandardCodec::encodeValue(7) + bytes({0x00})), StandardCodecError)
        << "a method name that is not text";
    EXPECT_THROW(StandardCodec::decodeReply(bytes({0x02, 0x00})), StandardCodecError) << "unknown envelope";
    // Envelope 1 marks an error. An eight-byte integer zero then stands where the code belongs,
    // followed by two nulls for message and details, so the code's type is what is wrong.
    EXPECT_THROW(StandardCodec::decodeReply(bytes({0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00})),
                 StandardCodecError)
        << "an error code that is not text";
}
