#include "pair_command.h"

#include "headless_service.h"
#include "platform/unix_signals.h"

#include "bridge/server/bridge_api_exception.h"
#include "bridge/outbox/outcome_hand_over.h"
#include "bridge/server/pairing_service.h"
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/preferences.h"
#include "plugins/secure_store/secure_store.h"

#include <QSysInfo>

QCoro::Task<int> pairCommand(QString serverUrl, QString deviceName, QString code)
{
    const QString server = SettingsStore::normaliseServerUrl(serverUrl);
    const QString name = deviceName.trimmed().isEmpty() ? QSysInfo::machineHostName() : deviceName;
    try {
        co_await SettingsStore::checkCanStore();
    } catch (const PreferencesError &error) {
        printError(QStringLiteral("This computer cannot store a pairing (%1), so the code was not used. Pair as "
                                  "the user the bridge runs as, with a settings folder that user may write; for "
                                  "the system service: sudo quillbeam_bridge pair --system --server URL CODE")
                       .arg(QString::fromUtf8(error.what())));
        co_return 1;
    }
    std::optional<QString> failure;
    std::optional<QString> notStored;
    QString recordedName;
    // Ctrl-C or SIGTERM while the new pairing is being stored would leave a half-stored pairing: the
    // request is honoured between steps, never inside one.
    UnixSignals unixSignals;
    bool interrupted = false;
    QObject::connect(&unixSignals, &UnixSignals::terminateRequested, &unixSignals, [&interrupted] {
        if (!interrupted)
            printError(QStringLiteral("Stopping once the step under way has finished…"));
        interrupted = true;
    });
    // What the stored pairing still owes reaches its server first, with its own credential: the new
    // pairing must neither lose it nor send it.
    const int handedOver = co_await sendOwedWithStoredPairing(OutcomeOutbox::forFolder(OutcomeOutbox::defaultFolder()),
                                                              std::chrono::seconds(5));
    if (handedOver > 0)
        printLine(QStringLiteral("Sent %1 job outcomes the earlier pairing still owed to its server.").arg(handedOver));
    if (interrupted) {
        printError(QStringLiteral("Stopped before pairing: nothing was changed."));
        co_return 130;
    }
    try {
        recordedName = co_await PairingService().pair(code, name, server);
    } catch (const BridgeApiException &error) {
        failure = error.message;
    } catch (const SecureStoreError &error) {
        notStored = QString::fromUtf8(error.what());
    } catch (const PreferencesError &error) {
        notStored = QString::fromUtf8(error.what());
    }
    if (failure) {
        printError(*failure);
        co_return 1;
    }
    if (notStored) {
        // The server has used the code up: a new pairing needs a new one.
        printError(QStringLiteral("The server accepted the code, but this computer could not store the pairing (%1). "
                                  "Nothing was changed here; fix that and pair again with a new code.")
                       .arg(*notStored));
        co_return 1;
    }
    co_await SettingsStore::rememberServer(server);
    printLine(QStringLiteral("Paired as \"%1\" with %2.").arg(recordedName, server));
    co_return 0;
}
