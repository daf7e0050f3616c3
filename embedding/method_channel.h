#pragma once

#include "binary_messenger.h"
#include "encodable_value.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <stdexcept>

// A failed method call: the other side's error reply, its not-implemented reply, or a reply that could
// not be decoded.
class MethodChannelError : public std::runtime_error {
public:
    MethodChannelError(QString code, QString message, EncodableValue details = {}, bool notImplemented = false);

    static MethodChannelError notImplementedError(const QString &method);

    const QString &code() const { return code_; }
    const QString &message() const { return message_; }
    const EncodableValue &details() const { return details_; }
    bool isNotImplemented() const { return notImplemented_; }

private:
    QString code_;
    QString message_;
    EncodableValue details_;
    bool notImplemented_;
};

// A call that arrived from the other side.
struct MethodCall {
    MethodCall(QString methodName, EncodableValue argumentValue)
        : method(std::move(methodName)), argument(std::move(argumentValue))
    {}
    QString method;
    EncodableValue argument;
};

// The answer to one call, given now or later (e.g. when a child process has finished). The first answer
// counts; later ones are ignored. When the last copy goes unanswered, the caller gets an error reply.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}

    void success(const EncodableValue &result = {}) const;
    void error(const QString &code, const QString &message = {}, const EncodableValue &details = {}) const;
    void notImplemented() const;

private:
    BinaryReply reply_;
};

// A named channel of method calls over a messenger. It holds no state of its own: any two channels with
// the same messenger and name are the same channel. The messenger must outlive the calls made through it.
class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall &call, MethodResult result)>;

    MethodChannel(BinaryMessenger &messenger, QString name);

    const QString &name() const { return name_; }

    // Calls `method` on the other side and gives its success value; throws MethodChannelError for an error
    // reply, the not-implemented reply or a malformed reply.
    QCoro::Task<EncodableValue> invokeMethod(QString method, EncodableValue argument = {}) const;

    // Installs the handler of calls from the other side, replacing any earlier one; an empty handler
    // removes it, so that calls get the not-implemented reply. A call that cannot be decoded gets the error
    // reply "malformed-call" without reaching the handler.
    void setMethodCallHandler(Handler handler) const;

private:
    BinaryMessenger *messenger_;
    QString name_;
};
