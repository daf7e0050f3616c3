#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/services/bridge_api.h"
#include "bridge/models/json_read.h"
#include "bridge/services/bridge_api_exception.h"

#include <QStringList>

#include <deque>
#include <variant>

// A scripted bridge API on virtual time: every call records itself, waits `latency`, then gives the next
// scripted answer for its operation (or the standing one when the script is empty).
class FakeBridgeApi final : public BridgeApi {
public:
    explicit FakeBridgeApi(std::shared_ptr<Scheduler> scheduler, QString token = QStringLiteral("device-token"))
        : scheduler_(std::move(scheduler)), token_(std::move(token))
    {
    }

    QString token() const override { return token_; }
    std::optional<PollPolicy> poll() const override { return poll_; }

    QCoro::Task<BridgeSession> session() override
    {
        calls << QStringLiteral("session");
        co_await settle(sessionFailures);
        if (malformedSessions > 0) {
            --malformedSessions;
            throw JsonTypeError("\"device\" is not an object");
        }
        co_return sessionAnswer;
    }

    QCoro::Task<QList<BridgePrinter>> printers() override
    {
        calls << QStringLiteral("printers");
        co_await settle(printersFailures);
        if (malformedPrinters > 0) {
            --malformedPrinters;
            throw JsonTypeError("\"printers\" is not a list");
        }
        co_return printersAnswer;
    }

    QCoro::Task<QList<PrintJob>> pull(QList<qint64> ids) override
    {
        calls << QStringLiteral("pull");
        pulledIds.append(ids);
        co_await settle(pullFailures);
        if (pullAnswers.empty())
            co_return QList<PrintJob>{};
        QList<PrintJob> jobs = pullAnswers.front();
        pullAnswers.pop_front();
        co_return jobs;
    }

    QCoro::Task<> ackJob(qint64 jobId, bool success, std::optional<QString> error, bool unreachable) override
    {
        calls << QStringLiteral("ack");
        acks.push_back({jobId, success, error, unreachable});
        co_await settle(ackFailures);
    }

    QCoro::Task<> revoke() override
    {
        calls << QStringLiteral("revoke");
        co_await settle(revokeFailures);
    }

    void close() override { closed = true; }

    struct Ack {
        qint64 jobId;
        bool success;
        std::optional<QString> error;
        bool unreachable;
    };

    Duration latency{0};
    BridgeSession sessionAnswer;
    QList<BridgePrinter> printersAnswer;
    std::deque<QList<PrintJob>> pullAnswers;
    std::optional<PollPolicy> poll_;
    // Answers of the wrong shape (JsonTypeError) to give before well-formed ones resume.
    int malformedSessions = 0;
    int malformedPrinters = 0;
    // Failures to raise, one per call, before answers resume.
    std::deque<BridgeApiException> sessionFailures, printersFailures, pullFailures, ackFailures, revokeFailures;

    QStringList calls;
    QList<QList<qint64>> pulledIds;
    std::vector<Ack> acks;
    bool closed = false;

private:
    QCoro::Task<> settle(std::deque<BridgeApiException> &failures)
    {
        if (latency.count() > 0)
            co_await scheduler_->sleep(latency);
        if (!failures.empty()) {
            BridgeApiException failure = failures.front();
            failures.pop_front();
            throw failure;
        }
    }

    std::shared_ptr<Scheduler> scheduler_;
    QString token_;
};
