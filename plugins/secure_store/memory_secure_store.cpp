/*
 * Answers from a hash without awaiting anything, so each operation finishes during the call.
 */
#include "memory_secure_store.h"

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key)
{
    const auto found = values_.constFind(key);
    if (found == values_.constEnd())
        co_return std::nullopt;
    co_return *found;
}

QCoro::Task<> MemorySecureStore::write(QString key, QString value)
{
    // Replaces any earlier value.
    values_.insert(key, value);
    co_return;
}

QCoro::Task<> MemorySecureStore::remove(QString key)
{
    // An absent key is no error.
    values_.remove(key);
    co_return;
}
