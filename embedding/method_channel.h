#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <stdexcept>

// A named channel of method calls between the logic library and its host. Each call gets exactly one
// reply: a value (possibly null), or a failure (error reply, not implemented, no one listening), which
// `invokeMethod` raises as MethodChannelError.
class MethodChannel {
public:
    using Handler = std::function<QVariant(const QString &method, const QVariant &argument)>;

    virtual ~MethodChannel() = default;
    virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {}) = 0;
    // Replaces the handler of calls from the other side.
    virtual void setMethodCallHandler(Handler handler) = 0;
};

class MethodChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
