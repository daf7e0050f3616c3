#pragma once

#include "secure_store.h"

#include <QHash>

// A secure store that lives only in memory, for tests and for runs that must leave nothing behind.
class MemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QHash<QString, QString> values_;
};
