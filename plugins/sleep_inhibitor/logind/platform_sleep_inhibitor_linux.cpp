/*
 * Supplies the Linux sleep inhibitor; the lambda puts off opening the system bus until the first
 * acquire that needs it.
 */
#include "plugins/sleep_inhibitor/logind/logind_sleep_inhibitor.h"
#include "plugins/sleep_inhibitor/platform_sleep_inhibitor.h"

std::shared_ptr<SleepInhibitor> platformSleepInhibitor(std::function<void(const QString &)> debug)
{
    return std::make_shared<LogindSleepInhibitor>([] { return QDBusConnection::systemBus(); }, std::move(debug));
}
