#include "unpair_command.h"

#include "headless_service.h"
#include "stored_pairing.h"

#include "bridge/runtime/bridge_runtime.h"
#include "bridge/runtime/bridge_shutdown.h"
#include "plugins/preferences/preferences.h"
#include "plugins/secure_store/secure_store.h"

QCoro::Task<int> unpairCommand()
{
    const StoredPairing stored = co_await readStoredPairing();
    if (stored.unreadable) {
        // Forgetting a credential nobody could read would leave the server trusting it: try again later.
        printError(
            QStringLiteral("Could not read the device credential (%1); nothing was changed.").arg(*stored.unreadable));
        co_return 1;
    }
    const QString &serverUrl = stored.serverUrl;
    if (stored.token.isEmpty()) {
        printLine(QStringLiteral("This device is not paired; nothing to do."));
        co_return 0;
    }

    BridgeRuntime &runtime = BridgeRuntime::instance();
    // The runtime tells the server with a client made from the stored address and credential. It forgets the
    // credential first, so a failure there leaves everything as it was.
    std::optional<QString> notForgotten;
    try {
        co_await unpairBridge();
    } catch (const SecureStoreError &error) {
        notForgotten = QString::fromUtf8(error.what());
    } catch (const PreferencesError &error) {
        notForgotten = QString::fromUtf8(error.what());
    }
    if (notForgotten) {
        printError(QStringLiteral("Could not forget the device credential (%1); this computer is still paired.")
                       .arg(*notForgotten));
        co_return 1;
    }

    printLine(QStringLiteral("This computer no longer holds a device credential."));
    const QStringList notTold = runtime.log().filter(QStringLiteral("Could not tell the server"));
    if (serverUrl.isEmpty())
        printLine(QStringLiteral("No server address was stored, so the server was not told."));
    else if (!notTold.isEmpty())
        printLine(notTold.first().mid(10)); // without the time of day
    else
        printLine(QStringLiteral("The server at %1 was told to forget this device.").arg(serverUrl));
    printLine(QStringLiteral("The server address stays remembered for the next pairing."));
    co_return 0;
}
