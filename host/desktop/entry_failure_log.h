#pragma once

#include <QString>

// The log line of a logic library start-up or view that failed.
void logEntryFailure(const QString &error);
