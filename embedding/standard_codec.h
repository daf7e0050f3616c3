#pragma once

#include "encodable_value.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

// The standard binary codec of the method channel. Both ends use it, so only bytes cross.
//
// A value is a type byte and its payload; integers and sizes are little-endian:
//   0x00 null   0x01 true   0x02 false
//   0x03 integer: 8 bytes, two's complement        0x04 double: 8 bytes, IEEE 754
//   0x05 text: size, then that many bytes of UTF-8  0x06 bytes: size, then the bytes
//   0x07 list: size (count), then the values        0x08 map: size (count), then key, value, key, value...
// A size is one byte below 254; 254 means 2 bytes follow, 255 means 4 bytes follow.
// A method call is two values: the method name (text) and the argument.
// A reply is an envelope: 0x00 followed by the result value (success), or 0x01 followed by the code (text),
// the message (text or null) and the details (any value) (error). An empty reply means not implemented.
//
// Decoding takes untrusted bytes: every size is checked against the bytes left before anything is read or
// allocated, nesting deeper than `maxDepth` is refused, text must be valid UTF-8, and a message must be
// used up exactly. Anything else is a StandardCodecError, never a value.
namespace StandardCodec {

// Lists and maps nested deeper than this are refused (a real message nests a few levels at most).
constexpr int maxDepth = 64;

QByteArray encodeValue(const EncodableValue &value);
EncodableValue decodeValue(const QByteArray &bytes);

struct MethodCall {
    MethodCall() = default;
    MethodCall(QString methodName, EncodableValue argumentValue)
        : method(std::move(methodName)), argument(std::move(argumentValue))
    {}
    QString method;
    EncodableValue argument;
};

QByteArray encodeMethodCall(const QString &method, const EncodableValue &argument);
MethodCall decodeMethodCall(const QByteArray &bytes);

// A decoded reply: a success value, an error, or not implemented.
struct Reply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    EncodableValue result;  // success
    QString errorCode;      // error
    QString errorMessage;   // error; empty when the sender gave none
    EncodableValue details; // error
};

QByteArray encodeSuccess(const EncodableValue &result);
QByteArray encodeError(const QString &code, const QString &message = {}, const EncodableValue &details = {});
QByteArray encodeNotImplemented();
Reply decodeReply(const QByteArray &bytes);

} // namespace StandardCodec

// Bytes that are not a well-formed message.
class StandardCodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
