/*
 * Turns stored JSON records back into the outbox's state, one record per call to apply, which
 * picks a branch by the record's kind. Later records undo or replace what earlier ones set, so the
 * result depends on replaying them in the order written. A job moves from claimed to printing to
 * an owed outcome, and each step takes away the marks of the steps before it. The counting methods
 * at the end read the lists this leaves behind and change nothing.
 */
#include "outcome_outbox_state.h"

#include "bridge/outbox/printed_jobs_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

QString recordText(const nlohmann::json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

std::optional<QString> optionalRecordText(const nlohmann::json &record, const char *key)
{
    // The key is looked for first because indexing a const object with a missing key is undefined
    // in this JSON library. Missing and null both mean no text, while an empty string stays a
    // value.
    if (!record.contains(key) || record[key].is_null())
        return std::nullopt;
    return recordText(record[key]);
}

std::optional<qint64> optionalPrinter(const nlohmann::json &record)
{
    // Unlike the optional texts, a printer that is present but null throws.
    if (!record.contains("printer"))
        return std::nullopt;
    return record.at("printer").get<qint64>();
}

// A printed job as the journal's records name it: the job, when, how it ended, its digest and printer. Every
// version kept only jobs that printed or may have (stopped mid-ticket): a failure here is the latter.
PrintedJob printedJobOf(const nlohmann::json &record, const char *atKey)
{
    PrintedJob job;
    job.jobId = record.at("job").get<qint64>();
    job.atMs = record.at(atKey).get<qint64>();
    job.outcome = record.at("success").get<bool>() ? PrintedJob::Outcome::printed : PrintedJob::Outcome::mayHavePrinted;
    job.setDigest(QByteArray::fromStdString(record.value("digest", std::string())));
    job.setPrinter(optionalPrinter(record));
    return job;
}

void removeMarks(QList<OutboxState::Mark> &marks, qint64 jobId)
{
    marks.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
}

} // namespace

void OutboxState::apply(const nlohmann::json &record)
{
    const std::string kind = record.at("kind").get<std::string>();
    if (kind == "owner") {
        owner = recordText(record.at("owner"));
    } else if (kind == "business") {
        business = recordText(record.at("business"));
    } else if (kind == "claimed" || kind == "printing") {
        const Mark mark{record.at("job").get<qint64>(), record.value("drain", qint64(0)),
                        QByteArray::fromStdString(record.value("digest", std::string())), optionalPrinter(record)};
        QList<Mark> &marks = kind == "claimed" ? claimed : printing;
        // A job holds at most one mark per list, so a repeated record replaces its mark. With job
        // 7 claimed by drain 2, a printing record empties claimed of it, and a later release of
        // drain 2 leaves the printing mark alone.
        removeMarks(claimed, mark.jobId);
        removeMarks(marks, mark.jobId);
        marks.append(mark);
    } else if (kind == "ended") {
        const qint64 jobId = record.at("job").get<qint64>();
        removeMarks(claimed, jobId);
        removeMarks(printing, jobId);
    } else if (kind == "released") {
        const qint64 drain = record.at("drain").get<qint64>();
        claimed.removeIf([drain](const Mark &mark) { return mark.drain == drain; });
    } else if (kind == "outcome") {
        OwedOutcome outcome;
        outcome.sequence = record.at("seq").get<qint64>();
        outcome.jobId = record.at("job").get<qint64>();
        outcome.success = record.at("success").get<bool>();
        outcome.error = optionalRecordText(record, "error");
        outcome.unreachable = record.value("unreachable", false);
        outcome.logLine = recordText(record.at("log"));
        outcome.digest = QByteArray::fromStdString(record.value("digest", std::string()));
        // It outlived the bridge that recorded it.
        outcome.late = true;
        removeMarks(claimed, outcome.jobId);
        removeMarks(printing, outcome.jobId);
        // A failed outcome may carry this time too and then counts as possibly printed; without it
        // the printed jobs stay as they were.
        if (record.contains("printed_at"))
            printed.add(printedJobOf(record, "printed_at"));
        // Removing an outcome never lowers this, so numbers are not reused: after 5 is recorded
        // and removed, the next one is 6.
        lastSequence = std::max(lastSequence, outcome.sequence);
        outcomes.append(std::move(outcome));
    } else if (kind == "printed") {
        // One job a record: the journal's form, and the snapshot's before the packed one.
        printed.add(printedJobOf(record, "at"));
    } else if (kind == "printed_jobs") {
        for (const PrintedJob &job : PrintedJobsRecord::jobsOf(record))
            printed.add(job);
    } else if (kind == "removed") {
        const qint64 sequence = record.at("seq").get<qint64>();
        outcomes.removeIf([sequence](const OwedOutcome &outcome) { return outcome.sequence == sequence; });
    } else if (kind == "forgot_printed") {
        printed.clear();
    } else if (kind == "shifted") {
        // The wall clock jumped forward while the bridge ran: the printed jobs' times moved with it.
        printed.shift(record.at("by_ms").get<qint64>());
    } else {
        throw std::invalid_argument("unknown record kind: " + kind);
    }
}

int OutboxState::waiting() const
{
    int count = int(outcomes.size() + printing.size());
    for (const Mark &mark : claimed) {
        // A job can be claimed again after its outcome was recorded, and must not count twice. Two
        // outcomes, one printing mark and claims on jobs 5 and 6, with 5 already printed, give 2 +
        // 1 + 1 = 4.
        if (!hasOutcomeOrPrinted(mark.jobId))
            ++count;
    }
    return count;
}

bool OutboxState::hasOutcomeOrPrinted(qint64 jobId) const
{
    // Both places are needed: a failure with no print time is only among the outcomes, and a
    // printed job whose outcome was removed is only among the printed.
    return printed.contains(jobId) ||
           std::any_of(outcomes.begin(), outcomes.end(),
                       [jobId](const OwedOutcome &outcome) { return outcome.jobId == jobId; });
}
