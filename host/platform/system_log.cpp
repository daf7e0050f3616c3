/*
 * Reads the environment switch once, at the first trace, so later changes have no effect.
 */
#include "system_log.h"

void hostTrace(const QString &line)
{
    static const bool enabled = qEnvironmentVariableIntValue("QUILLBEAM_HOST_TRACE") == 1;
    if (enabled)
        writeLine(stderr, QStringLiteral("[host] ") + line, LogSeverity::debug);
}
