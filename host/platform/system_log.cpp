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
