/*
 * Reads and writes the bridge's settings through two stores: the credential is written to the
 * secure store, everything else to the preferences. Both sit in one process-wide pair, which use()
 * replaces and which is otherwise filled with the platform's own stores on first access. Reading
 * the credential asks the secure store first and falls back to a copy in the preferences; writing
 * it clears that copy. Server addresses are normalised before they are stored, so the saved
 * address and the recent list share one spelling.
 */
#include "settings_store.h"

#include "bridge/core/debug_output.h"
#include "plugins/preferences/preferences.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "plugins/secure_store/secure_store.h"

#include <QRegularExpression>

namespace {

const QString kServerUrl = QStringLiteral("server_url");
const QString kBridgeToken = QStringLiteral("bridge_token");
const QString kRecentServers = QStringLiteral("recent_servers");
const QString kAutoStart = QStringLiteral("auto_start");
const QString kShowInDock = QStringLiteral("show_in_dock");

constexpr qsizetype kMaxRecentServers = 5;

struct Stores {
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<SecureStore> secureStore;
};

Stores &stores()
{
    // Built on the first call with both pointers null; they stay null until use() or an accessor
    // below fills them.
    static Stores current;
    return current;
}

// Each operation holds its own reference, so a store swapped by use() while it awaits stays alive.
std::shared_ptr<Preferences> preferences()
{
    // A reference into the shared pair, so the default created here is kept and later calls return
    // the same store.
    auto &current = stores().preferences;
    if (!current)
        current = QSettingsPreferences::platformDefault();
    return current;
}

std::shared_ptr<SecureStore> secureStore()
{
    auto &current = stores().secureStore;
    if (!current)
        current = std::make_shared<KeychainSecureStore>(QSettingsPreferences::platformFolder(), debugPrint);
    return current;
}

} // namespace

void SettingsStore::use(std::shared_ptr<Preferences> preferences, std::shared_ptr<SecureStore> secureStore)
{
    // Replaces both stores together; a null pointer makes the next operation that needs that store
    // create the platform's one.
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
    const auto secure = secureStore();
    std::optional<QString> stored;
    // Remembered instead of rethrown at once, because a copy in the preferences can still answer
    // when the secure store fails.
    bool unreadable = false;
    try {
        stored = co_await secure->read(kBridgeToken);
    } catch (const SecureStoreError &) {
        unreadable = true;
    }
    // Tests for presence, not content: a stored empty credential is returned as it is and the
    // preferences are not consulted.
    if (stored)
        co_return *stored;
    // Earlier versions kept the credential in the preferences.
    if (std::optional<QString> legacy = prefs->getString(kBridgeToken))
        co_return *legacy;
    if (unreadable) {
        // Pairing stores the address before the credential: without an address there was never one.
        if (prefs->getString(kServerUrl).value_or(QString()).isEmpty())
            co_return QString();
        throw SecureStoreError("the system keyring did not answer");
    }
    co_return QString();
}

QCoro::Task<> SettingsStore::setBridgeToken(QString token)
{
    const auto prefs = preferences();
    const auto secure = secureStore();
    co_await secure->write(kBridgeToken, token);
    // Only once the secure store holds the new value, so a failed write leaves the old one readable.
    if (prefs->contains(kBridgeToken))
        prefs->remove(kBridgeToken);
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
    // Removing before prepending moves a known address to the front without a duplicate: with a,
    // b, c, d, e stored, c gives c, a, b, d, e, while a new f gives f, a, b, c, d and drops e.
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
    // Set only when a key was really there, so a repeated call returns false.
    bool removed = false;
    for (const QString &key : legacyKeys) {
        if (prefs->contains(key)) {
            prefs->remove(key);
            removed = true;
        }
    }
    co_return removed;
}
