#include "main.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/services/settings_store.h"

QCoro::Task<bool> bridgeMain(BridgeRuntime &runtime, StatusPublisher publish)
{
    // Legacy keys go before anything else reads the settings.
    const bool purged = co_await SettingsStore::purgeLegacyKeys();

    // In place before anything can start the runtime, so every status change reaches the host.
    runtime.onStatusChanged = [publish](BridgeStatus status) {
        if (publish)
            publish(status);
    };
    if (publish)
        publish(BridgeStatus::notPaired);

    const bool paired = co_await SettingsStore::isPaired();
    if (purged)
        debugPrint(QStringLiteral("[bridge] purged legacy printer-token settings"));

    if (paired && co_await SettingsStore::autoStart()) {
        startUnawaited(runtime.start(), QStringLiteral("[bridge] start"));
    } else if (publish) {
        publish(BridgeStatus::notPaired);
    }
    co_return paired;
}
