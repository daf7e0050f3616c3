#pragma once

#include "bridge/core/scheduler.h"
#include "plugins/secure_store/secure_store.h"

#include <QHash>

// A secure store on virtual time that the test can slow down, lock or make refuse writes, as a keyring that
// takes its time to answer or is locked for a moment.
class GatedSecureStore final : public SecureStore {
public:
    explicit GatedSecureStore(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await wait();
        if (locked)
            throw SecureStoreError("the system keyring could not be read (locked)");
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }

    QCoro::Task<> write(QString key, QString value) override
    {
        co_await wait();
        if (refuseWrites)
            throw SecureStoreError("could not write to the system keyring (refused)");
        values.insert(key, value);
    }

    QCoro::Task<> remove(QString key) override
    {
        co_await wait();
        values.remove(key);
    }

    bool locked = false;
    // Writes fail, as a keyring that cannot be reached with a fallback folder that cannot be written.
    bool refuseWrites = false;
    Duration delay{0};
    QHash<QString, QString> values;

private:
    QCoro::Task<> wait()
    {
        if (delay.count() > 0)
            co_await scheduler_->sleep(delay);
    }

    std::shared_ptr<Scheduler> scheduler_;
};
