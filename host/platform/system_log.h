#pragma once

#include "bridge/core/log_sink.h"

// The desktop host's few lines ("Keep Running …", "launchctl …", "Quit: …") for the system log (see
// LogChannel::system). On Linux they go to standard error, which the journal collects for a session's
// applications and for the Keep Running unit; tests capture them instead.
inline void systemLog(const QString &line)
{
    writeLog(LogChannel::system, line);
}

// While alive, every system-log line is collected here instead of being written out. Captures nest.
class SystemLogCapture : public LogCapture {
public:
    SystemLogCapture() : LogCapture(LogChannel::system) {}
};

// A line for people and tests following the host's traffic (channel calls sent and received, messages
// from other copies); written to standard error only when QUILLBEAM_HOST_TRACE=1.
void hostTrace(const QString &line);
