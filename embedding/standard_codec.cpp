/*
 * Turns values, method calls and replies into bytes and back. Encoding drives a Writer, which
 * appends to one buffer that take() moves out at the end. Decoding drives a Reader, a cursor over
 * the caller's bytes that only moves forward. Both recurse through value() for lists and maps, so
 * nested values share that one buffer or cursor. Bytes that do not fit the format end in refuse(),
 * and a decode that read anything must pass expectEnd() before its result is returned.
 */
#include "standard_codec.h"

#include <QStringDecoder>

#include <bit>
#include <cstring>
#include <limits>

namespace {

enum Type : uint8_t {
    nullType = 0x00,
    trueType = 0x01,
    falseType = 0x02,
    intType = 0x03,
    doubleType = 0x04,
    textType = 0x05,
    bytesType = 0x06,
    listType = 0x07,
    mapType = 0x08,
};

enum Envelope : uint8_t { successEnvelope = 0x00, errorEnvelope = 0x01 };

// The shifts below work on either byte order. A mixed-endian machine, where the halves of a double
// might not line up with those of a uint64_t, is stopped at compile time.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

class Writer {
public:
    void byte(uint8_t b) { out_.append(static_cast<char>(b)); }

    // Sends the lowest byte first by shifting, so the host's byte order does not matter: 0x0102
    // with a count of 2 gives 02 01. Bits above `count` bytes are dropped, so the caller must
    // check the range first.
    void littleEndian(uint64_t v, int count)
    {
        for (int i = 0; i < count; ++i)
            byte(static_cast<uint8_t>(v >> (8 * i)));
    }

    // Picks the shortest form: 253 is the single byte FD, 254 becomes FE FE 00, and 65536 becomes
    // FF 00 00 01 00. `n` must not be negative, as it would pass the first test and go out as one
    // byte.
    void size(qsizetype n)
    {
        if (n < 254) {
            byte(static_cast<uint8_t>(n));
        } else if (n <= 0xFFFF) {
            byte(254);
            littleEndian(static_cast<uint64_t>(n), 2);
        } else {
            // Four bytes would lose the high bits of a larger size, and the reader would then take
            // payload bytes for the next value.
            if (static_cast<uint64_t>(n) > std::numeric_limits<uint32_t>::max())
                throw StandardCodecError("a value too large for the channel");
            byte(255);
            littleEndian(static_cast<uint64_t>(n), 4);
        }
    }

    // The size counts bytes, not characters, so text is converted to UTF-8 before it comes here.
    void raw(const QByteArray &bytes)
    {
        size(bytes.size());
        out_.append(bytes);
    }

    // The type held picks the write() overload, and the list and map overloads come back here for
    // their items. The depth limit is applied only in the Reader.
    void value(const EncodableValue &v)
    {
        std::visit([this](const auto &held) { write(held); }, v.variant());
    }

    QByteArray take() { return std::move(out_); }

private:
    void write(std::monostate) { byte(nullType); }
    void write(bool b) { byte(b ? trueType : falseType); }
    void write(int64_t i)
    {
        byte(intType);
        littleEndian(static_cast<uint64_t>(i), 8);
    }
    void write(double d)
    {
        byte(doubleType);
        // Copies the bit pattern rather than converting the number, so -0.0 and the infinities
        // survive; 1.0 goes out as six zero bytes, then F0 3F.
        littleEndian(std::bit_cast<uint64_t>(d), 8);
    }
    void write(const QString &s)
    {
        byte(textType);
        raw(s.toUtf8());
    }
    void write(const QByteArray &b)
    {
        byte(bytesType);
        raw(b);
    }
    void write(const EncodableList &list)
    {
        byte(listType);
        size(static_cast<qsizetype>(list.size()));
        for (const auto &item : list)
            value(item);
    }
    void write(const EncodableMap &map)
    {
        byte(mapType);
        // Counts entries, not values: a size of 3 is followed by 6 values.
        size(static_cast<qsizetype>(map.size()));
        for (const auto &[k, v] : map) {
            value(k);
            value(v);
        }
    }

    QByteArray out_;
};

[[noreturn]] void refuse(const char *what)
{
    throw StandardCodecError(std::string("malformed message: ") + what);
}

// Reads from untrusted bytes; every read is checked against what is left.
class Reader {
public:
    // Points into `bytes` without copying, so the array must outlive the reader and stay
    // unchanged.
    explicit Reader(const QByteArray &bytes)
        : data_(reinterpret_cast<const uint8_t *>(bytes.constData())), left_(static_cast<size_t>(bytes.size()))
    {}

    bool atEnd() const { return left_ == 0; }

    void expectEnd() const
    {
        if (left_ != 0)
            refuse("bytes after the end of the message");
    }

    uint8_t byte()
    {
        need(1);
        --left_;
        return *data_++;
    }

    uint64_t littleEndian(int count)
    {
        need(static_cast<size_t>(count));
        uint64_t v = 0;
        for (int i = 0; i < count; ++i)
            v |= static_cast<uint64_t>(data_[i]) << (8 * i);
        data_ += count;
        left_ -= static_cast<size_t>(count);
        return v;
    }

    // Accepts a longer form than needed: FE 05 00 reads as 5, which Writer sends as 05. Encoding a
    // decoded message again can therefore give different bytes.
    size_t size()
    {
        const uint8_t first = byte();
        if (first < 254)
            return first;
        return static_cast<size_t>(littleEndian(first == 254 ? 2 : 4));
    }

    QByteArray raw()
    {
        const size_t n = size();
        need(n);
        QByteArray out(reinterpret_cast<const char *>(data_), static_cast<qsizetype>(n));
        data_ += n;
        left_ -= n;
        return out;
    }

    // `depth` is the number of lists and maps around this value. With a limit of 64, the 64th
    // nested list is read at depth 63 and passes, while a 65th is refused; a plain value inside
    // the 64th is still accepted.
    EncodableValue value(int depth = 0)
    {
        switch (byte()) {
        case nullType:
            return {};
        case trueType:
            return true;
        case falseType:
            return false;
        case intType:
            return static_cast<int64_t>(littleEndian(8));
        case doubleType:
            return std::bit_cast<double>(littleEndian(8));
        case textType:
            return text();
        case bytesType:
            return raw();
        case listType: {
            nest(depth);
            // Each element takes at least one byte: a count beyond what is left is refused before any allocation.
            const size_t count = size();
            need(count);
            EncodableList list;
            list.reserve(count);
            for (size_t i = 0; i < count; ++i)
                list.push_back(value(depth + 1));
            return list;
        }
        case mapType: {
            nest(depth);
            const size_t count = size();
            // An entry takes at least two bytes, one each for key and value, so 5 bytes left allow
            // at most 2 entries. Halving what is left avoids the overflow that doubling `count`
            // could cause.
            if (count > left_ / 2)
                refuse("more map entries than bytes");
            EncodableMap map;
            map.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                // Read in separate statements because C++ does not fix the order in which function
                // arguments are evaluated; inside the emplace_back call the value could be read
                // before its key.
                EncodableValue key = value(depth + 1);
                EncodableValue v = value(depth + 1);
                map.emplace_back(std::move(key), std::move(v));
            }
            return map;
        }
        default:
            refuse("unknown type byte");
        }
    }

    QString text()
    {
        const QByteArray utf8 = raw();
        // A leading byte-order mark is text like any other, kept as it came.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString out = decoder.decode(utf8);
        // Bad UTF-8 does not make decode() throw, so only this flag reveals it. Stateless mode
        // also reports a sequence cut off at the end, instead of holding it for a next call.
        if (decoder.hasError())
            refuse("text that is not UTF-8");
        return out;
    }

private:
    void need(size_t n) const
    {
        if (n > left_)
            refuse("truncated");
    }

    static void nest(int depth)
    {
        if (depth >= StandardCodec::maxDepth)
            refuse("nested too deeply");
    }

    // Moves in step with `left_`, the number of bytes still readable from here; need() must pass
    // before either changes.
    const uint8_t *data_;
    size_t left_;
};

} // namespace

namespace StandardCodec {

QByteArray encodeValue(const EncodableValue &value)
{
    Writer w;
    w.value(value);
    return w.take();
}

EncodableValue decodeValue(const QByteArray &bytes)
{
    Reader r(bytes);
    EncodableValue v = r.value();
    r.expectEnd();
    return v;
}

QByteArray encodeMethodCall(const QString &method, const EncodableValue &argument)
{
    Writer w;
    w.value(method);
    w.value(argument);
    return w.take();
}

MethodCall decodeMethodCall(const QByteArray &bytes)
{
    Reader r(bytes);
    const EncodableValue method = r.value();
    if (!method.isString())
        refuse("a method name that is not text");
    // The argument is required: a call without one must carry an explicit null byte, or it is
    // refused as truncated.
    EncodableValue argument = r.value();
    r.expectEnd();
    return MethodCall(method.toString(), std::move(argument));
}

QByteArray encodeSuccess(const EncodableValue &result)
{
    Writer w;
    w.byte(successEnvelope);
    w.value(result);
    return w.take();
}

QByteArray encodeError(const QString &code, const QString &message, const EncodableValue &details)
{
    Writer w;
    w.byte(errorEnvelope);
    w.value(code);
    // An empty message goes out as null, so the receiver cannot tell it from no message.
    w.value(message.isEmpty() ? EncodableValue() : EncodableValue(message));
    w.value(details);
    return w.take();
}

// Cannot be confused with the other replies, which have at least an envelope byte.
QByteArray encodeNotImplemented()
{
    return {};
}

Reply decodeReply(const QByteArray &bytes)
{
    Reply reply;
    Reader r(bytes);
    if (r.atEnd())
        return reply; // not implemented
    switch (r.byte()) {
    case successEnvelope:
        reply.kind = Reply::Kind::success;
        reply.result = r.value();
        break;
    case errorEnvelope: {
        reply.kind = Reply::Kind::error;
        const EncodableValue code = r.value();
        const EncodableValue message = r.value();
        if (!code.isString() || !(message.isString() || message.isNull()))
            refuse("an error reply whose code or message is not text");
        reply.errorCode = code.toString();
        reply.errorMessage = message.toString();
        reply.details = r.value();
        break;
    }
    default:
        refuse("unknown reply envelope");
    }
    r.expectEnd();
    return reply;
}

} // namespace StandardCodec
