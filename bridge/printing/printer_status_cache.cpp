#include "printer_status_cache.h"

bool PrinterStatusCache::shouldAsk(const QString &printer, Instant now) const
{
    const auto found = entries_.constFind(printer);
    if (found == entries_.cend())
        return true;
    const Entry &entry = *found;
    if (entry.restUntil && now < *entry.restUntil)
        return false;
    // Only a printable answer is trusted: after a fault the next ticket asks again, so it prints as soon
    // as someone has put paper in.
    if (entry.status && entry.status->allowsPrinting() && entry.answeredAt && now - *entry.answeredAt < trustReady)
        return false;
    return true;
}

void PrinterStatusCache::answered(const QString &printer, PrinterStatus status, Instant now)
{
    Entry &entry = entries_[printer];
    entry.status = status;
    entry.answeredAt = now;
    entry.nonAnswers = 0;
    entry.restUntil.reset();
}

bool PrinterStatusCache::notAnswered(const QString &printer, Instant now)
{
    Entry &entry = entries_[printer];
    // A printable answer no longer holds once the printer stops answering.
    entry.answeredAt.reset();
    ++entry.nonAnswers;
    // After a rest one more silence is enough: the last three questions all went unanswered.
    if (entry.nonAnswers < nonAnswersBeforeRest)
        return false;
    entry.restUntil = now + restAfterNonAnswers;
    return true;
}

std::optional<PrinterStatus> PrinterStatusCache::last(const QString &printer) const
{
    const auto found = entries_.constFind(printer);
    return found == entries_.cend() ? std::nullopt : found->status;
}

bool PrinterStatusCache::takeNearEndWarning(const QString &printer, Instant now)
{
    Entry &entry = entries_[printer];
    if (entry.warnedAt && now - *entry.warnedAt < nearEndWarningInterval)
        return false;
    entry.warnedAt = now;
    return true;
}
