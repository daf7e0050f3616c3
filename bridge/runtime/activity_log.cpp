/*
 * Keeps texts and severities in parallel lists, changed together so one index fits both.
 */
#include "activity_log.h"

void ActivityLog::add(const QDateTime &now, const QString &message, LogSeverity severity)
{
    const QString line = now.time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + message;
    lines_.prepend(line);
    severities_.prepend(severity);
    // Each call adds one line, so removing one restores the limit.
    if (lines_.size() > maxLines) {
        lines_.removeLast();
        severities_.removeLast();
    }
    Q_EMIT lineAdded(line, severity);
}

void ActivityLog::clear()
{
    lines_.clear();
    severities_.clear();
}
