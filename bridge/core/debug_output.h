#pragma once

#include "bridge/core/log_sink.h"

// The engine's debug channel: tagged lines ("[bridge] …", "[network] …", "ReverbPush …") that are never
// shown to the user (see LogChannel::debug); tests capture them.
inline void debugPrint(const QString &line)
{
    writeLog(LogChannel::debug, line);
}

// While alive, every debug line is collected here instead of being written. Captures nest: the innermost
// one receives the lines.
class DebugCapture : public LogCapture {
public:
    DebugCapture() : LogCapture(LogChannel::debug) {}
};
