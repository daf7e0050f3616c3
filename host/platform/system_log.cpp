#include "system_log.h"

#include <cstdio>

namespace {
SystemLogCapture *activeCapture = nullptr;
}

void systemLog(const QString &line)
{
    if (activeCapture) {
        activeCapture->lines_.append(line);
        return;
    }
    const QByteArray text = line.toUtf8();
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

SystemLogCapture::SystemLogCapture() : outer_(activeCapture)
{
    activeCapture = this;
}

SystemLogCapture::~SystemLogCapture()
{
    activeCapture = outer_;
}

void hostTrace(const QString &line)
{
    static const bool enabled = qEnvironmentVariableIntValue("QUILLBEAM_HOST_TRACE") == 1;
    if (!enabled)
        return;
    const QByteArray text = (QStringLiteral("[host] ") + line).toUtf8();
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}
