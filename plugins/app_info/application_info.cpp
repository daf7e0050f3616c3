/*
 * Fills the struct afresh at each call, so QCoreApplication's version must be set beforehand.
 */
#include "application_info.h"

#include "platform_name.h"

#include <QCoreApplication>

ApplicationInfo ApplicationInfo::current()
{
    return {platformName(), QCoreApplication::applicationVersion(), QStringLiteral("com.quillbeam.quillbeamBridge")};
}
