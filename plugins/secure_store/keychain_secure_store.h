#pragma once

#include "secure_store.h"

#include <chrono>
#include <functional>

// The keyring service name of this application's items: the host's bundle identifier.
inline constexpr char kKeychainService[] = "com.quillbeam.quillbeamBridge";

// Secrets in the system keyring through QtKeychain: the login keychain on macOS, the Secret Service on
// Linux. Where no keyring can be reached (no session bus, no keyring daemon, a locked keyring, no answer
// in time), a value goes to a file of its own in `fallbackFolder` that only its owner may read, and one
// diagnostic line says so; the value moves into the keyring as soon as one answers again. A fallback file
// that another user owns or may read is refused, with a diagnostic line that says why.
class KeychainSecureStore : public SecureStore {
public:
    // Receives the store's diagnostic lines; they never hold a secret.
    using Diagnostics = std::function<void(const QString &line)>;

    // A keyring that has not answered by then counts as unreachable. Long enough for a person to answer
    // an unlock prompt; a session bus that accepts connections but never replies would otherwise hang
    // every operation for good.
    static constexpr std::chrono::milliseconds kDefaultKeychainTimeout{30000};

    // The keyring is one per user while settings folders may be several: `keyringNameSuffix` goes after
    // each key's name in the keyring, so a store for other settings than the user's own has items of its own.
    KeychainSecureStore(QString fallbackFolder, Diagnostics diagnostics,
                        std::chrono::milliseconds keychainTimeout = kDefaultKeychainTimeout,
                        QString keyringNameSuffix = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    // Fails with SecureStoreError when the keyring cannot be reached: it may still hold the item.
    QCoro::Task<> remove(QString key) override;

    // The file that holds the value of `key` while the keyring cannot be reached.
    QString fallbackPath(const QString &key) const;
    // The name the keyring holds the value of `key` under.
    QString keyringName(const QString &key) const { return key + keyringNameSuffix_; }

private:
    void _keyringAnswered();
    void _keyringUnavailable(const QString &reason);
    std::optional<QString> _readFallback(const QString &path) const;
    void _prepareFallbackFolder() const;
    void _writeFallback(const QString &path, const QString &value) const;

    QString fallbackFolder_;
    Diagnostics diagnostics_;
    std::chrono::milliseconds keychainTimeout_;
    QString keyringNameSuffix_;
    bool unavailableReported_ = false;
};
