/*
 * Puts start-up and view failures in the system log under one prefix.
 */
#include "entry_failure_log.h"

#include "platform/system_log.h"

void logEntryFailure(const QString &error)
{
    systemLog(QStringLiteral("Interface: could not start: ") + error);
}
