/*
 * Stands in for the host while recording what the interface asks of it. A visibility query is
 * answered on the spot from hostDockIconVisible while answerAtOnce is true; otherwise it suspends
 * on a queued promise until the test calls answerVisibility. Showing or hiding the icon updates
 * the same flag, so later immediate answers agree with the last request.
 */
#pragma once

#include "bridge/core/completion.h"
#include "bridge/host_link/daemon.h"
#include "bridge/settings/settings_store.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <deque>
#include <memory>

// The host as the interface's tests need it: Dock visibility answers that arrive when the test says so.
class FakeDaemon final : public Daemon {
public:
    QCoro::Task<> init(Callback, Callback, Callback, Callback) override { co_return; }
    QCoro::Task<> publish(BridgeStatus) override { co_return; }
    QCoro::Task<bool> enablePersistence() override
    {
        ++persistenceEnabled;
        co_return true;
    }
    QCoro::Task<> disablePersistence() override { co_return; }
    QCoro::Task<bool> isDockIconVisible() override
    {
        ++visibilityQueries;
        if (answerAtOnce)
            co_return hostDockIconVisible;
        // QPromise cannot be copied, so the suspended coroutine and the queue share one through a
        // pointer.
        auto promise = std::make_shared<QPromise<bool>>();
        promise->start();
        pendingAnswers.push_back(promise);
        co_return co_await promise->future();
    }
    QCoro::Task<> setDockIconVisible(bool visible) override
    {
        co_await SettingsStore::setShowInDock(visible);
        requestedVisibility.push_back(visible);
        hostDockIconVisible = visible;
    }
    QCoro::Task<> quitApplication() override { co_return; }
    DaemonGuarantees guarantees() const override { return guaranteesAnswer; }

    // Answers the oldest visibility query still waiting.
    void answerVisibility(bool visible)
    {
        // Needs a query still waiting: front() on an empty deque is undefined, so check
        // pendingAnswers first.
        auto promise = pendingAnswers.front();
        pendingAnswers.pop_front();
        promise->addResult(visible);
        promise->finish();
    }

    bool answerAtOnce = true;
    bool hostDockIconVisible = true;
    std::deque<std::shared_ptr<QPromise<bool>>> pendingAnswers;
    std::vector<bool> requestedVisibility;
    int visibilityQueries = 0;
    int persistenceEnabled = 0;
    DaemonGuarantees guaranteesAnswer;
};
