/*
 * Chooses the name at compile time: anything but macOS gives "linux".
 */
#include "platform_name.h"

#include <QtGlobal>

QString platformName()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}
