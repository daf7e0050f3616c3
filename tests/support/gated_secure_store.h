#pragma once

#include "bridge/core/scheduler.h"
#include "plugins/secure_store/secure_store.h"

#include <QHash>

// A secure store on virtual time that the test can slow down or lock, as a keyring that takes its time
// to answer or is locked for a moment.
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
        values.insert(key, value);
    }

    QCoro::Task<> remove(QString key) override
    {
        co_await wait();
        values.remove(key);
    }

    bool locked = false;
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
