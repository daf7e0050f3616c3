// libFuzzer target: arbitrary bytes as the outcome outbox's journal, read the way a load reads it. The
// reader may stop at a bad record; a crash, a sanitizer report, an exception other than a refused record,
// or a broken invariant below is a finding.

#include "bridge/outbox/outcome_journal.h"
#include "bridge/outbox/outcome_outbox_state.h"

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "outbox journal fuzzer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const OutcomeJournal::Scan scan = OutcomeJournal::scan(bytes);
    if (scan.goodLength < 0 || scan.goodLength > bytes.size())
        finding("the whole records end outside the file");
    if (scan.tornTail && scan.damaged)
        finding("a file both cut short and damaged");
    if ((scan.goodLength == bytes.size()) == (scan.tornTail || scan.damaged))
        finding("a bad record reported for a whole file, or none for a file with one");
    // The whole records are exactly the bytes they were read from: nothing half-written is read.
    QByteArray again;
    for (const QByteArray &payload : scan.payloads)
        again += OutcomeJournal::frame(payload);
    if (again != bytes.left(scan.goodLength))
        finding("the records read do not frame back to the bytes they came from");

    OutboxState state;
    for (const QByteArray &payload : scan.payloads) {
        try {
            state.apply(nlohmann::json::parse(payload.constData(), payload.constData() + payload.size()));
        } catch (const std::exception &) {
            // A record of the wrong shape: the load moves the file aside.
        }
    }
    if (state.waiting() < 0)
        finding("a negative count of outcomes waiting");
    return 0;
}
