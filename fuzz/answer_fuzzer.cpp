// libFuzzer target: arbitrary bytes as the body of a bridge API answer, read the way the client reads
// session, printers, pull, redeem and rejection answers, and as a push frame whose payload is taken. The parsers may
// refuse an answer only with JsonTypeError, FormatError or BridgeApiException; any other exception, a crash, a
// sanitizer report or a broken invariant below is a finding.

#include "bridge/models/bridge_printer.h"
#include "bridge/models/bridge_session.h"
#include "bridge/models/json_read.h"
#include "bridge/models/poll_policy.h"
#include "bridge/models/print_job.h"
#include "bridge/server/bridge_api_client.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/server/reverb_push.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "answer fuzzer: %s\n", what);
    std::abort();
}

void expect(bool holds, const char *what)
{
    if (!holds)
        finding(what);
}

// Runs one read; the refusals the client passes on to its callers end it quietly.
template<typename Read>
void tolerate(Read read)
{
    try {
        read();
    } catch (const JsonTypeError &) {
    } catch (const FormatError &) {
    } catch (const BridgeApiException &) {
    }
}

void checkPollPolicy(const PollPolicy &poll)
{
    using std::chrono::seconds;
    expect(poll.interval >= seconds(30) && poll.interval <= seconds(600), "poll interval out of bounds");
    expect(poll.intervalNoPush >= seconds(5) && poll.intervalNoPush <= seconds(120),
           "poll interval without push out of bounds");
}

void checkRealtime(const RealtimeConfig &config)
{
    for (const RealtimeChannel &channel : config.channels)
        expect(channel.isUsable() && channel.purpose == RealtimePurpose::print, "an unusable channel was kept");
    (void)config.isUsable();
}

// What `printers()` and `pull()` do with the "poll" object before reading their list.
void readPoll(const nlohmann::json &answer)
{
    if (const nlohmann::json *poll = json_read::find(answer, "poll")) {
        json_read::requireObject(*poll, "poll");
        checkPollPolicy(PollPolicy::fromJson(*poll));
    }
}

void readSession(const nlohmann::json &answer)
{
    const BridgeSession session = BridgeSession::fromJson(answer);
    if (session.realtime)
        checkRealtime(*session.realtime);
}

void readPrinters(const nlohmann::json &answer)
{
    readPoll(answer);
    for (const nlohmann::json &element : json_read::listOrEmpty(answer, "printers")) {
        const BridgePrinter printer = BridgePrinter::fromJson(element);
        expect(printer.isServiceable() == !printer.isNetworked(), "a fresh printer's serviceability is wrong");
    }
}

void readJobs(const nlohmann::json &answer)
{
    readPoll(answer);
    for (const nlohmann::json &element : json_read::listOrEmpty(answer, "jobs")) {
        const PrintJob job = PrintJob::fromJson(element);
        const QByteArray bytes = job.bytes();
        expect(job.escpos || bytes.isEmpty(), "bytes without escpos");
    }
}

// The fields a redeem answer and a rejection are read for.
void readRedeemAndRejection(const nlohmann::json &answer)
{
    (void)json_read::optionalText(answer, "message");
    (void)json_read::optionalText(answer, "token");
    (void)json_read::optionalText(json_read::objectOrEmpty(answer, "device"), "name");
}

// Each record parser on a value of any JSON kind: only objects may get through.
void readAsEveryRecord(const nlohmann::json &value)
{
    tolerate([&] { (void)PrintJob::fromJson(value).bytes(); });
    tolerate([&] { (void)BridgePrinter::fromJson(value); });
    tolerate([&] { checkRealtime(RealtimeConfig::fromJson(value)); });
    tolerate([&] { (void)RealtimeChannel::fromJson(value).wireName(); });
    tolerate([&] { checkPollPolicy(PollPolicy::fromJson(value)); });
    tolerate([&] { readSession(value); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));

    nlohmann::json answer;
    try {
        answer = decodeAnswerBody(body);
    } catch (...) {
        finding("decoding an answer body threw");
    }
    expect(answer.is_object(), "a decoded answer is not an object");

    tolerate([&] { readSession(answer); });
    tolerate([&] { readPrinters(answer); });
    tolerate([&] { readJobs(answer); });
    tolerate([&] { readRedeemAndRejection(answer); });

    // The same bytes as a push frame: its payload is taken the way the push client takes it, and never
    // copied when it nests deeper than any real frame.
    const nlohmann::ordered_json frame = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (frame.is_object()) {
        const nlohmann::ordered_json payload = ReverbPush::payloadOf(frame);
        expect(payload.is_object(), "a push payload is not an object");
        expect(!jsonNestedDeeperThan(payload, ReverbPush::maxFrameDepth), "a push payload nests too deeply");
    }

    // Bodies that are JSON of another kind, or a record on its own, straight into the parsers.
    const nlohmann::json any = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!any.is_discarded())
        readAsEveryRecord(any);
    return 0;
}
