/*
 * Hands each debug line to the innermost live capture, or writes it to standard error when there
 * is none. Captures form a chain through outer_, so they must be destroyed in reverse order of
 * creation.
 */
#include "debug_output.h"

#include <cstdio>

namespace {
DebugCapture *activeCapture = nullptr;
}

void debugPrint(const QString &line)
{
    if (activeCapture) {
        activeCapture->lines_.append(line);
        return;
    }
    const QByteArray text = line.toUtf8();
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

DebugCapture::DebugCapture() : outer_(activeCapture)
{
    activeCapture = this;
}

DebugCapture::~DebugCapture()
{
    activeCapture = outer_;
}

QStringList DebugCapture::linesStartingWith(const QString &prefix) const
{
    QStringList matching;
    for (const QString &line : lines_) {
        if (line.startsWith(prefix))
            matching.append(line);
    }
    return matching;
}
