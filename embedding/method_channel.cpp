/*
 * Turns method calls into encoded messages and back. On the calling side, a coroutine sends the
 * call, waits until the messenger's callback delivers the reply bytes, and returns the result or
 * throws. On the receiving side, a wrapper decodes each message and passes the call to the handler
 * with a result object, whose methods encode the answer into the one reply.
 */
#include "method_channel.h"

#include "standard_codec.h"

#include <coroutine>
#include <memory>
#include <optional>

namespace {

// Leaves out empty parts: code "busy", message "try later" and details 3 give "busy: try later
// (3)", and the code alone gives "busy".
QString describe(const QString &code, const QString &message, const EncodableValue &details)
{
    QString text = code;
    if (!message.isEmpty())
        text += QStringLiteral(": ") + message;
    if (!details.isNull())
        text += QStringLiteral(" (") + details.debugText() + QLatin1Char(')');
    return text;
}

// Where the messenger's reply callback leaves the bytes for the waiting coroutine.
struct PendingReply {
    // Unset means no reply has arrived yet. A set but empty array is a real reply, the one for a
    // call nobody handled.
    std::optional<QByteArray> bytes;
    std::coroutine_handle<> waiter;
};

class ReplyAwaiter {
public:
    explicit ReplyAwaiter(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
    // True when the reply came before the wait began; the coroutine then goes on without
    // suspending, as no later callback would wake it.
    bool await_ready() const noexcept { return pending_->bytes.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { pending_->waiter = waiter; }
    QByteArray await_resume() { return std::move(*pending_->bytes); }

private:
    std::shared_ptr<PendingReply> pending_;
};

} // namespace

// The base class is initialised before the members, so describe() reads the arguments before they
// are moved from.
MethodChannelError::MethodChannelError(QString code, QString message, EncodableValue details, bool notImplemented)
    : std::runtime_error(describe(code, message, details).toStdString()), code_(std::move(code)),
      message_(std::move(message)), details_(std::move(details)), notImplemented_(notImplemented)
{}

MethodChannelError MethodChannelError::notImplementedError(const QString &method)
{
    return MethodChannelError(QStringLiteral("not-implemented"),
                              QStringLiteral("no implementation found for method ") + method, {}, true);
}

void MethodResult::success(const EncodableValue &result) const
{
    reply_.send(StandardCodec::encodeSuccess(result));
}

void MethodResult::error(const QString &code, const QString &message, const EncodableValue &details) const
{
    reply_.send(StandardCodec::encodeError(code, message, details));
}

void MethodResult::notImplemented() const
{
    reply_.send(StandardCodec::encodeNotImplemented());
}

MethodChannel::MethodChannel(BinaryMessenger &messenger, QString name) : messenger_(&messenger), name_(std::move(name))
{}

// The arguments are taken by value so that the coroutine owns them: the method name is needed
// again after the wait, when the caller's own strings may be gone.
QCoro::Task<EncodableValue> MethodChannel::invokeMethod(QString method, EncodableValue argument) const
{
    auto pending = std::make_shared<PendingReply>();
    messenger_->send(name_, StandardCodec::encodeMethodCall(method, argument), [pending](const QByteArray &reply) {
        pending->bytes = reply;
        // The handle is cleared before it is resumed, so it is used at most once. Resuming runs
        // the rest of the coroutine inside this callback, which is why the bytes are stored first.
        if (auto waiter = std::exchange(pending->waiter, {}))
            waiter.resume();
    });
    const QByteArray bytes = co_await ReplyAwaiter(pending);

    StandardCodec::Reply reply;
    try {
        reply = StandardCodec::decodeReply(bytes);
    } catch (const StandardCodecError &e) {
        throw MethodChannelError(QStringLiteral("malformed-reply"), QString::fromUtf8(e.what()));
    }
    switch (reply.kind) {
    case StandardCodec::Reply::Kind::success:
        co_return reply.result;
    case StandardCodec::Reply::Kind::error:
        throw MethodChannelError(reply.errorCode, reply.errorMessage, reply.details);
    case StandardCodec::Reply::Kind::notImplemented:
        break;
    }
    throw MethodChannelError::notImplementedError(method);
}

void MethodChannel::setMethodCallHandler(Handler handler) const
{
    // Wrapping an empty handler in the lambda below would give the messenger a non-empty one, so
    // the channel would not count as unhandled.
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    messenger_->setMessageHandler(name_, [handler = std::move(handler)](const QByteArray &message, BinaryReply reply) {
        std::optional<StandardCodec::MethodCall> call;
        try {
            call = StandardCodec::decodeMethodCall(message);
        } catch (const StandardCodecError &e) {
            reply.send(StandardCodec::encodeError(QStringLiteral("malformed-call"), QString::fromUtf8(e.what())));
            return;
        }
        // Outside the try block, so an exception from the handler is not reported as a malformed
        // call but passes on to the messenger.
        handler(MethodCall(std::move(call->method), std::move(call->argument)), MethodResult(std::move(reply)));
    });
}
