#include "settings_store.h"

#include "bridge/core/debug_output.h"
#include "bridge/settings/settings_claim.h"
#include "plugins/preferences/preferences.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "plugins/secure_store/secure_store.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <exception>

namespace {

const QString kServerUrl = QStringLiteral("server_url");
const QString kBridgeToken = QStringLiteral("bridge_token");
const QString kRecentServers = QStringLiteral("recent_servers");
const QString kAutoStart = QStringLiteral("auto_start");
const QString kShowInDock = QStringLiteral("show_in_dock");
// A fingerprint of the server address the stored credential belongs to, written after the credential.
const QString kCredentialServer = QStringLiteral("credential_server");

constexpr qsizetype kMaxRecentServers = 5;

struct Stores {
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<SecureStore> secureStore;
};

Stores &stores()
{
    static Stores current;
    return current;
}

// Each operation holds its own reference, so a store swapped by use() while it awaits stays alive.
std::shared_ptr<Preferences> preferences()
{
    auto &current = stores().preferences;
    if (!current)
        current = QSettingsPreferences::platformDefault();
    return current;
}

std::shared_ptr<SecureStore> secureStore()
{
    auto &current = stores().secureStore;
    if (!current)
        current = SettingsStore::platformSecureStore();
    return current;
}

QString credentialServerFingerprint(const QString &serverUrl)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(("quillbeam-credential-server\n" + serverUrl).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(32));
}

// Pairing stores the address, then the credential, then this fingerprint: a stop in between (a kill, a
// power cut, a keyring that never answered) leaves an address the credential does not belong to, which
// must never receive it. A credential stored before fingerprints existed is taken once and fingerprinted.
void checkCredentialServer(Preferences &prefs)
{
    const QString serverUrl = prefs.getString(kServerUrl).value_or(QString());
    const QString expected = credentialServerFingerprint(serverUrl);
    const std::optional<QString> stored = prefs.getString(kCredentialServer);
    if (!stored) {
        prefs.setString(kCredentialServer, expected);
        return;
    }
    if (*stored != expected) {
        throw SecureStoreError(QStringLiteral("the stored credential belongs to another server address than %1; "
                                              "pair this device again")
                                   .arg(serverUrl)
                                   .toStdString());
    }
}

void dropLegacyCredential(Preferences &prefs)
{
    try {
        prefs.remove(kBridgeToken);
    } catch (const PreferencesError &error) {
        // The secure store holds the credential, which wins over this copy; the next read tries again.
        debugPrint(
            QStringLiteral("[bridge] could not remove the old copy of the credential from the settings file (%1)")
                .arg(QString::fromUtf8(error.what())));
    }
}

} // namespace

std::shared_ptr<SecureStore> SettingsStore::platformSecureStore()
{
    const QString folder = QSettingsPreferences::platformFolder();
    const QString otherKey = SettingsClaim::otherSettingsKey(folder);
    return std::make_shared<KeychainSecureStore>(folder, debugPrint, KeychainSecureStore::kDefaultKeychainTimeout,
                                                 otherKey.isEmpty() ? QString() : QLatin1Char('@') + otherKey);
}

void SettingsStore::use(std::shared_ptr<Preferences> preferences, std::shared_ptr<SecureStore> secureStore)
{
    stores() = Stores{std::move(preferences), std::move(secureStore)};
}

QCoro::Task<QString> SettingsStore::serverUrl()
{
    co_return preferences()->getString(kServerUrl).value_or(QString());
}

QCoro::Task<> SettingsStore::setServerUrl(QString url)
{
    preferences()->setString(kServerUrl, normaliseServerUrl(url));
    co_return;
}

QCoro::Task<QString> SettingsStore::bridgeToken()
{
    const auto prefs = preferences();
    // Pairing stores the address before the credential: without an address there is no pairing, and the
    // keyring is not asked (asking may open a desktop's "create a wallet" wizard).
    if (prefs->getString(kServerUrl).value_or(QString()).isEmpty())
        co_return QString();
    const auto secure = secureStore();
    std::optional<QString> stored;
    std::optional<SecureStoreError> unreadable;
    try {
        stored = co_await secure->read(kBridgeToken);
    } catch (const SecureStoreError &error) {
        unreadable = error;
    }
    // Earlier versions kept the credential in the preferences, in the clear.
    const std::optional<QString> legacy = prefs->getString(kBridgeToken);
    if (stored) {
        // The secure store holds the credential already: a copy in the clear is only a leak.
        if (legacy)
            dropLegacyCredential(*prefs);
        if (!stored->isEmpty())
            checkCredentialServer(*prefs);
        co_return *stored;
    }
    if (legacy) {
        // Moved only when the secure store said it holds none: a locked keyring may hold a newer one, which
        // a move would shadow. The copy in the clear goes only once the secure store has taken it.
        if (!unreadable) {
            bool moved = false;
            try {
                co_await secure->write(kBridgeToken, *legacy);
                moved = true;
            } catch (const SecureStoreError &error) {
                debugPrint(QStringLiteral("[bridge] could not move the credential out of the settings file (%1); "
                                          "trying again at the next start")
                               .arg(QString::fromUtf8(error.what())));
            }
            if (moved)
                dropLegacyCredential(*prefs);
        }
        co_return *legacy;
    }
    if (unreadable)
        throw *unreadable;
    co_return QString();
}

QCoro::Task<> SettingsStore::setBridgeToken(QString token)
{
    const auto prefs = preferences();
    const auto secure = secureStore();
    co_await secure->write(kBridgeToken, token);
    // Only once the secure store holds the new value, so a failed write leaves the old one readable. From
    // here the new value wins whatever happens to the old copy: a failure to remove it is no failure to store.
    if (prefs->contains(kBridgeToken))
        dropLegacyCredential(*prefs);
}

QCoro::Task<> SettingsStore::storePairing(QString url, QString token)
{
    const auto prefs = preferences();
    const std::optional<QString> previousUrl = prefs->getString(kServerUrl);
    // The address goes first: a credential is never stored without the server it belongs to.
    prefs->setString(kServerUrl, normaliseServerUrl(url));
    std::exception_ptr failure;
    try {
        co_await setBridgeToken(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Last: a failure here leaves the new pairing refused, never the credential with another address.
        prefs->setString(kCredentialServer, credentialServerFingerprint(normaliseServerUrl(url)));
        co_return;
    }
    // The old credential is still stored: put its own address back, or the next request would hand it to
    // the new server.
    if (previousUrl)
        prefs->setString(kServerUrl, *previousUrl);
    else
        prefs->remove(kServerUrl);
    std::rethrow_exception(failure);
}

QCoro::Task<> SettingsStore::checkCanStore()
{
    const auto prefs = preferences();
    const QString probe = QStringLiteral("store_check");
    prefs->setBool(probe, true);
    prefs->remove(probe);
    co_return;
}

QCoro::Task<bool> SettingsStore::isPaired()
{
    try {
        const QString token = co_await bridgeToken();
        co_return !token.isEmpty();
    } catch (const SecureStoreError &) {
        // Unreadable for now is not "not paired": the runtime reports it and keeps trying.
        co_return true;
    }
}

QCoro::Task<bool> SettingsStore::autoStart()
{
    co_return preferences()->getBool(kAutoStart).value_or(true);
}

QCoro::Task<> SettingsStore::setShowInDock(bool visible)
{
    preferences()->setBool(kShowInDock, visible);
    co_return;
}

QCoro::Task<QStringList> SettingsStore::recentServers()
{
    co_return preferences()->getStringList(kRecentServers).value_or(QStringList());
}

QCoro::Task<> SettingsStore::rememberServer(QString url)
{
    const QString address = normaliseServerUrl(url);
    if (address.isEmpty())
        co_return;
    const auto prefs = preferences();
    QStringList recent = prefs->getStringList(kRecentServers).value_or(QStringList());
    recent.removeAll(address);
    recent.prepend(address);
    prefs->setStringList(kRecentServers, recent.mid(0, kMaxRecentServers));
}

QString SettingsStore::normaliseServerUrl(const QString &text)
{
    static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
    QString address = text.trimmed();
    if (address.isEmpty())
        return QString();
    if (!address.contains(QLatin1String("://")))
        address.prepend(QLatin1String("https://"));
    address.remove(trailingSlashes);
    return address;
}

QCoro::Task<bool> SettingsStore::purgeLegacyKeys()
{
    static const QStringList legacyKeys{QStringLiteral("device_token"), QStringLiteral("poll_interval_seconds"),
                                        QStringLiteral("connection_mode")};
    const auto prefs = preferences();
    bool removed = false;
    for (const QString &key : legacyKeys) {
        if (prefs->contains(key)) {
            prefs->remove(key);
            removed = true;
        }
    }
    co_return removed;
}
