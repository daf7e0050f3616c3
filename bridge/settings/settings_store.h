#pragma once

// bridge/settings/: the engine's persistent settings, and the claim that ties the state folder to one settings
// folder. Below everything that stores or reads a pairing: pairing, the outbox's hand-over, the runtime.

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

class Preferences;
class SecureStore;

// The engine's only persistent state: the paired server, the device credential, the servers entered
// before, auto start and the Dock setting. The credential lives in the secure store, everything else in
// the per-user preferences. Errors of either store reach the caller.
class SettingsStore {
public:
    // Stored "server_url", or "".
    static QCoro::Task<QString> serverUrl();
    // Stores the normalised address under "server_url".
    static QCoro::Task<> setServerUrl(QString url);
    // The stored credential, or "": always "" while no server address is stored, and then the secure store
    // is not touched. Fails with SecureStoreError when the secure store cannot be read right now and the
    // device may be paired. A credential an earlier version left in the preferences is
    // moved into the secure store, and removed from the preferences once the secure store holds it.
    static QCoro::Task<QString> bridgeToken();
    // Stores the credential as given (an empty text too) and drops any copy an earlier version left in the
    // preferences.
    static QCoro::Task<> setBridgeToken(QString token);
    // Stores a new pairing: the normalised address, then the credential. Both or neither: when the credential
    // cannot be stored, the address stored before is put back and the error reaches the caller.
    static QCoro::Task<> storePairing(QString url, QString token);
    // Throws PreferencesError when the settings cannot be written here (a folder this user may not write,
    // say): asked before a one-time code is spent on a pairing that could not be kept. The credential's
    // fallback files live in the same folder.
    static QCoro::Task<> checkCanStore();
    // True when the credential is not empty; blanks count as a credential. A credential that cannot be
    // read right now counts as there.
    static QCoro::Task<bool> isPaired();
    // Stored "auto_start", true when absent.
    static QCoro::Task<bool> autoStart();
    // Stores "show_in_dock", which the host reads at launch.
    static QCoro::Task<> setShowInDock(bool visible);
    // Most recent first, at most five.
    static QCoro::Task<QStringList> recentServers();
    // Puts the normalised address at the front of the recent servers; a blank text changes nothing.
    static QCoro::Task<> rememberServer(QString url);
    // Trimmed, "https://" in front when no scheme is given, no slash at the end.
    static QString normaliseServerUrl(const QString &text);
    // Removes the settings of earlier versions; true when there was any.
    static QCoro::Task<bool> purgeLegacyKeys();

    // Sets the stores every operation uses. Until it is called, or after it is called with null pointers,
    // the platform's own stores are created on first use.
    static void use(std::shared_ptr<Preferences> preferences, std::shared_ptr<SecureStore> secureStore);
    // The platform's credential store for this process's settings folder: the keyring (with its fallback
    // file in the settings folder), under names of their own for other settings than the user's own.
    static std::shared_ptr<SecureStore> platformSecureStore();
};
