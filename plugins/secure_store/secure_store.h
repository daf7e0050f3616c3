#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

// The platform's store for secrets (the device credential): values are kept by key, never in the clear
// where other users or the preferences could see them.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The stored value, or nullopt when the store holds no item under `key`. Fails with SecureStoreError
    // when the store cannot tell (a locked or unreachable keyring).
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores `value` (an empty text too) under `key`, replacing any earlier value.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Forgets the item under `key`; nothing happens when there is none.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// An operation of the secure store that failed; the message never holds a secret.
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
