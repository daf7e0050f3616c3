/*
 * Gathers the stored address and token, handing a secure store failure back as data.
 */
#include "stored_pairing.h"

#include "bridge/settings/settings_store.h"
#include "plugins/secure_store/secure_store.h"

QCoro::Task<StoredPairing> readStoredPairing()
{
    StoredPairing pairing;
    pairing.serverUrl = co_await SettingsStore::serverUrl();
    try {
        pairing.token = co_await SettingsStore::bridgeToken();
    } catch (const SecureStoreError &error) {
        // The token stays empty here, so callers must check this field first.
        pairing.unreadable = QString::fromUtf8(error.what());
    }
    co_return pairing;
}
