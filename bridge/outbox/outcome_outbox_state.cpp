#include "outcome_outbox_state.h"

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
    if (!record.contains(key) || record[key].is_null())
        return std::nullopt;
    return recordText(record[key]);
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
                        QByteArray::fromStdString(record.value("digest", std::string())),
                        record.contains("printer") ? std::optional<qint64>(record.at("printer").get<qint64>())
                                                   : std::nullopt};
        QList<Mark> &marks = kind == "claimed" ? claimed : printing;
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
        if (record.contains("printed_at")) {
            printed.removeIf([&outcome](const Printed &kept) { return kept.jobId == outcome.jobId; });
            printed.append({outcome.jobId,
                            QDateTime::fromMSecsSinceEpoch(record.at("printed_at").get<qint64>(), Qt::UTC),
                            outcome.success, outcome.error, outcome.digest,
                            record.contains("printer") ? std::optional<qint64>(record.at("printer").get<qint64>())
                                                       : std::nullopt});
        }
        lastSequence = std::max(lastSequence, outcome.sequence);
        outcomes.append(std::move(outcome));
    } else if (kind == "printed") {
        Printed kept;
        kept.jobId = record.at("job").get<qint64>();
        kept.at = QDateTime::fromMSecsSinceEpoch(record.at("at").get<qint64>(), Qt::UTC);
        kept.success = record.at("success").get<bool>();
        kept.error = optionalRecordText(record, "error");
        kept.digest = QByteArray::fromStdString(record.value("digest", std::string()));
        if (record.contains("printer"))
            kept.printer = record.at("printer").get<qint64>();
        printed.removeIf([&kept](const Printed &other) { return other.jobId == kept.jobId; });
        printed.append(std::move(kept));
    } else if (kind == "removed") {
        const qint64 sequence = record.at("seq").get<qint64>();
        outcomes.removeIf([sequence](const OwedOutcome &outcome) { return outcome.sequence == sequence; });
    } else if (kind == "forgot_printed") {
        printed.clear();
    } else if (kind == "shifted") {
        // The wall clock jumped forward while the bridge ran: the printed jobs' times moved with it.
        const qint64 by = record.at("by_ms").get<qint64>();
        for (Printed &kept : printed)
            kept.at = kept.at.addMSecs(by);
    } else {
        throw std::invalid_argument("unknown record kind: " + kind);
    }
}

int OutboxState::waiting() const
{
    int count = int(outcomes.size() + printing.size());
    for (const Mark &mark : claimed) {
        if (!hasOutcomeOrPrinted(mark.jobId))
            ++count;
    }
    return count;
}

bool OutboxState::hasOutcomeOrPrinted(qint64 jobId) const
{
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [jobId](const OwedOutcome &outcome) { return outcome.jobId == jobId; }) ||
           std::any_of(printed.begin(), printed.end(), [jobId](const Printed &kept) { return kept.jobId == jobId; });
}
