/*
 * Runs method calls between the two ends of a MessengerPair and checks what the caller gets for
 * values, errors, silence, malformed bytes and a pair destroyed in mid-call. A call leaves through
 * invokeMethod at one end, reaches the handler set under the same channel name at the other, and
 * the MethodResult carries the answer back. Delivery needs the event loop, so the tests pump
 * processEvents before they read a result. The fixture keeps a channel on both ends, while the
 * last test owns its pair so that it can destroy it.
 */
#include "embedding/messenger_pair.h"
#include "embedding/method_channel.h"
#include "embedding/standard_codec.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// The outcome of one call: its value, or the error it failed with.
struct Outcome {
    // A null result still counts as a value: the optional is then set and holds a null
    // EncodableValue, while after an error it stays empty.
    std::optional<EncodableValue> value;
    std::optional<MethodChannelError> error;
};

// Makes a call and pumps the event loop until it finishes, which also delivers whatever was queued
// earlier. Tests rely on that to let an older reply through.
Outcome call(const MethodChannel &channel, const QString &method, const EncodableValue &argument = {})
{
    Started<EncodableValue> started(channel.invokeMethod(method, argument));
    // The limit of 100 passes keeps a lost reply from hanging the test run.
    for (int pass = 0; pass < 100 && !started.isDone(); ++pass)
        QCoreApplication::processEvents();
    Outcome outcome;
    try {
        // result() rethrows the call's failure. Only MethodChannelError becomes an Outcome;
        // another exception type would leave this function and fail the test.
        outcome.value = started.result();
    } catch (const MethodChannelError &e) {
        outcome.error = e;
    }
    return outcome;
}

class MethodChannelTest : public ::testing::Test {
protected:
    // Declared before the channels because members are constructed in order and both channels take
    // an end of this pair.
    MessengerPair pair;
    MethodChannel host{pair.hostEnd(), QStringLiteral("quillbeam.bridge")};
    MethodChannel logic{pair.logicEnd(), QStringLiteral("quillbeam.bridge")};
};

} // namespace

TEST_F(MethodChannelTest, ACallArrivesInALaterTurnWithItsArgumentAndGetsTheHandlersValue)
{
    QStringList seen;
    logic.setMethodCallHandler([&](const MethodCall &c, MethodResult result) {
        seen << c.method + QLatin1Char(' ') + c.argument.debugText();
        result.success(EncodableMap{{"echo", c.argument}});
    });
    Started<EncodableValue> started(host.invokeMethod("menu.start", EncodableList{1, "x"}));
    EXPECT_TRUE(seen.isEmpty()) << "never a direct call";
    // Pumping for the second call also delivers the first, so the first must be done by the time
    // this returns.
    const Outcome outcome = call(host, "second");
    EXPECT_TRUE(started.isDone());
    EXPECT_EQ(started.result(), EncodableValue(EncodableMap{{"echo", EncodableList{1, "x"}}}));
    EXPECT_EQ(seen, (QStringList{"menu.start [1, \"x\"]", "second null"}));
    EXPECT_EQ(outcome.value, EncodableValue(EncodableMap{{"echo", EncodableValue()}}));
}

TEST_F(MethodChannelTest, EveryKindOfReplyReachesTheCallerOnce)
{
    // Holds a handler's MethodResult after the handler has returned, so the test can answer in a
    // later turn.
    std::optional<MethodResult> later;
    logic.setMethodCallHandler([&](const MethodCall &c, MethodResult result) {
        if (c.method == "null")
            result.success();
        else if (c.method == "error")
            result.error("busy", "try again", EncodableList{3});
        else if (c.method == "unknown")
            result.notImplemented();
        else if (c.method == "twice") {
            // The first answer wins: the caller gets 1, and the later 2 and the error have no
            // effect.
            result.success(1);
            result.success(2);
            result.error("late", "ignored");
        } else if (c.method == "dropped") {
            // no answer at all
        } else if (c.method == "throws") {
            throw std::runtime_error("handler broke");
        } else if (c.method == "later") {
            later = result;
        }
    });

    // An empty optional is unequal to a null value, so this also fails if the call ended in an
    // error.
    EXPECT_EQ(call(host, "null").value, EncodableValue());

    const Outcome error = call(host, "error");
    ASSERT_TRUE(error.error);
    EXPECT_EQ(error.error->code(), "busy");
    EXPECT_EQ(error.error->message(), "try again");
    EXPECT_EQ(error.error->details(), EncodableValue(EncodableList{3}));
    EXPECT_FALSE(error.error->isNotImplemented());
    EXPECT_STREQ(error.error->what(), "busy: try again ([3])");

    const Outcome unknown = call(host, "unknown");
    ASSERT_TRUE(unknown.error);
    EXPECT_TRUE(unknown.error->isNotImplemented());

    EXPECT_EQ(call(host, "twice").value, EncodableValue(1));

    // The handler lets its MethodResult go unanswered, which reaches the caller as a "no-reply"
    // error instead of an endless wait.
    const Outcome dropped = call(host, "dropped");
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->code(), "no-reply");

    const Outcome threw = call(host, "throws");
    ASSERT_TRUE(threw.error);
    EXPECT_EQ(threw.error->code(), "handler-failed");
    EXPECT_EQ(threw.error->message(), "handler broke");

    Started<EncodableValue> waiting(host.invokeMethod("later"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ASSERT_TRUE(later);
    // Unlike the dropped case, a copy of the result is still alive in later, so the call stays
    // open.
    EXPECT_FALSE(waiting.isDone());
    later->success("done");
    later.reset();
    call(host, "null"); // lets the reply through
    ASSERT_TRUE(waiting.isDone());
    EXPECT_EQ(waiting.result(), EncodableValue("done"));
}

TEST_F(MethodChannelTest, WithoutAHandlerTheCallIsNotImplementedInBothDirections)
{
    for (const MethodChannel *from : {&host, &logic}) {
        const Outcome outcome = call(*from, "setStatus", "x");
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->isNotImplemented());
        EXPECT_EQ(outcome.error->code(), "not-implemented");
    }
    logic.setMethodCallHandler([](const MethodCall &, MethodResult result) { result.success(true); });
    EXPECT_EQ(call(host, "x").value, EncodableValue(true));
    // An empty function takes the handler away, and calls fail as they did before one was set.
    logic.setMethodCallHandler({});
    EXPECT_TRUE(call(host, "x").error->isNotImplemented()) << "removing the handler";
    EXPECT_TRUE(call(MethodChannel(pair.hostEnd(), "other.channel"), "x").error->isNotImplemented());
}

TEST_F(MethodChannelTest, MalformedBytesAreAnErrorReplyNotAValue)
{
    bool handled = false;
    logic.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
        handled = true;
        result.success();
    });
    std::optional<QByteArray> reply;
    // Sent on the messenger directly, since a channel would encode a proper call. Byte 5 marks
    // text and byte 9 is its size, so the nine letters form a complete method name (1 + 1 + 9 = 11
    // bytes), but the argument that must follow is absent.
    pair.hostEnd().send("quillbeam.bridge", QByteArray("\x05\x09truncated", 11),
                        [&](const QByteArray &r) { reply = r; });
    for (int pass = 0; pass < 10; ++pass)
        QCoreApplication::processEvents();
    ASSERT_TRUE(reply);
    // Decoding fails before the handler is reached, yet the sender still gets a reply.
    EXPECT_FALSE(handled);
    const auto decoded = StandardCodec::decodeReply(*reply);
    EXPECT_EQ(decoded.kind, StandardCodec::Reply::Kind::error);
    EXPECT_EQ(decoded.errorCode, "malformed-call");

    // A host that answers with garbage: the caller hears a failure.
    pair.hostEnd().setMessageHandler("raw",
                                     [](const QByteArray &, BinaryReply r) { r.send(QByteArray("\x07\x05", 2)); });
    const Outcome garbage = call(MethodChannel(pair.logicEnd(), "raw"), "x");
    ASSERT_TRUE(garbage.error);
    EXPECT_EQ(garbage.error->code(), "malformed-reply");
}

TEST(MessengerPair, CallsStillOpenWhenThePairGoesAwayFailOnce)
{
    auto pair = std::make_unique<MessengerPair>();
    std::optional<MethodResult> kept;
    // The channel is a temporary; the handler stays registered with the messenger after it is
    // gone.
    MethodChannel(pair->logicEnd(), "c").setMethodCallHandler([&](const MethodCall &, MethodResult r) { kept = r; });
    Started<EncodableValue> open(MethodChannel(pair->hostEnd(), "c").invokeMethod("wait"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(kept);
    setLogicMessenger(&pair->logicEnd());

    // Destroys both ends while the call is open and the handler's result is still held.
    pair.reset();
    EXPECT_EQ(logicMessenger(), nullptr) << "the process's logic messenger never dangles";
    kept->success("too late"); // the caller's end is gone: dropped
    kept.reset();
    for (int pass = 0; pass < 5; ++pass)
        QCoreApplication::processEvents();
    ASSERT_TRUE(open.isDone());
    try {
        open.result();
        ADD_FAILURE() << "expected a failure";
    } catch (const MethodChannelError &e) {
        EXPECT_EQ(e.code(), "channel-closed");
    }
}
