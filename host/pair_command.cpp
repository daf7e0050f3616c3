#include "pair_command.h"

#include "headless_service.h"

#include "bridge/services/bridge_api_exception.h"
#include "bridge/services/pairing_service.h"
#include "bridge/services/settings_store.h"

#include <QSysInfo>

QCoro::Task<int> pairCommand(QString serverUrl, QString deviceName, QString code)
{
    const QString server = SettingsStore::normaliseServerUrl(serverUrl);
    const QString name = deviceName.trimmed().isEmpty() ? QSysInfo::machineHostName() : deviceName;
    std::optional<QString> failure;
    QString recordedName;
    try {
        recordedName = co_await PairingService().pair(code, name, server);
    } catch (const BridgeApiException &error) {
        failure = error.message;
    }
    if (failure) {
        printLine(*failure);
        co_return 1;
    }
    co_await SettingsStore::rememberServer(server);
    printLine(QStringLiteral("Paired as \"%1\" with %2.").arg(recordedName, server));
    co_return 0;
}
