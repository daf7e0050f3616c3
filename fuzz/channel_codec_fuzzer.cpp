// libFuzzer target over the method channel's standard codec: whatever bytes arrive, decoding gives a value
// or a StandardCodecError, and a decoded value encodes to bytes that decode to the same encoding again.
#include "embedding/standard_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// `encoded` must come from the encoder, since other bytes may spell the same value differently. A
// mismatch aborts, which libFuzzer reports as a crash.
void expectStable(const QByteArray &encoded, EncodableValue (*decode)(const QByteArray &))
{
    if (StandardCodec::encodeValue(decode(encoded)) != encoded)
        std::abort();
}

EncodableValue decodeValue(const QByteArray &bytes)
{
    return StandardCodec::decodeValue(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Wraps the fuzzer's buffer without copying, which is enough because the decoding ends within
    // this call.
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        // The first encoding is the reference, not the input: a size sent as FE 05 00 is encoded
        // again as 05.
        expectStable(StandardCodec::encodeValue(StandardCodec::decodeValue(bytes)), &decodeValue);
    } catch (const StandardCodecError &) {
    }
    try {
        const auto call = StandardCodec::decodeMethodCall(bytes);
        const auto again = StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall(call.method, call.argument));
        // Arguments are compared as encoded bytes, so a NaN, which is unequal to itself, does not
        // count as a difference.
        if (again.method != call.method ||
            StandardCodec::encodeValue(again.argument) != StandardCodec::encodeValue(call.argument))
            std::abort();
    } catch (const StandardCodecError &) {
    }
    try {
        const auto reply = StandardCodec::decodeReply(bytes);
        // Not-implemented replies come only from empty input and have nothing to encode again.
        if (reply.kind == StandardCodec::Reply::Kind::error)
            (void)StandardCodec::decodeReply(
                StandardCodec::encodeError(reply.errorCode, reply.errorMessage, reply.details));
        else if (reply.kind == StandardCodec::Reply::Kind::success)
            (void)StandardCodec::decodeReply(StandardCodec::encodeSuccess(reply.result));
    } catch (const StandardCodecError &) {
    }
    return 0;
}
