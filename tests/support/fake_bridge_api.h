#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/server/bridge_api.h"
#include "bridge/models/json_read.h"
#include "bridge/server/bridge_api_exception.h"

#include <QStringList>

#include <deque>
#include <set>
#include <optional>
#include <variant>

// A scripted bridge API on virtual time: every call records itself, waits `latency`, then gives the next
// scripted answer for its operation (or the standing one when the script is empty). Once closed, every
// call fails with "Could not reach the server.", calls already waiting included, as the real client does.
class FakeBridgeApi final : public BridgeApi {
public:
    explicit FakeBridgeApi(std::shared_ptr<Scheduler> scheduler, QString token = QStringLiteral("device-token"))
        : scheduler_(std::move(scheduler)), token_(std::move(token))
    {}

    QString token() const override { return token_; }
    std::optional<PollPolicy> poll() const override { return poll_; }

    QCoro::Task<BridgeSession> session() override { return answerSession(closed_); }
    QCoro::Task<QList<BridgePrinter>> printers() override { return answerPrinters(closed_); }
    QCoro::Task<QList<PulledJob>> pull(QList<qint64> ids) override { return answerPull(closed_, std::move(ids)); }
    QCoro::Task<> ackJob(qint64 jobId, bool success, std::optional<QString> error, bool unreachable) override
    {
        return answerAck(closed_, jobId, success, std::move(error), unreachable, token_);
    }
    QCoro::Task<> revoke() override { return answerRevoke(closed_, token_); }

    void close() override
    {
        *closed_ = true;
        closed = true;
    }

    // Another client on the same script, as the runtime makes one per start and rebuild: closing it leaves
    // this one and the others working.
    class Client final : public BridgeApi {
    public:
        // `token`: the credential the client was made with; the script's when none is given.
        explicit Client(std::shared_ptr<FakeBridgeApi> script, std::optional<QString> token = std::nullopt)
            : script_(std::move(script)), token_(std::move(token))
        {}
        QString token() const override { return token_.value_or(script_->token()); }
        std::optional<PollPolicy> poll() const override { return script_->poll(); }
        QCoro::Task<BridgeSession> session() override { return script_->answerSession(closed_); }
        QCoro::Task<QList<BridgePrinter>> printers() override { return script_->answerPrinters(closed_); }
        QCoro::Task<QList<PulledJob>> pull(QList<qint64> ids) override
        {
            return script_->answerPull(closed_, std::move(ids));
        }
        QCoro::Task<> ackJob(qint64 jobId, bool success, std::optional<QString> error, bool unreachable) override
        {
            return script_->answerAck(closed_, jobId, success, std::move(error), unreachable, token());
        }
        QCoro::Task<> revoke() override { return script_->answerRevoke(closed_, token()); }
        void close() override
        {
            *closed_ = true;
            ++script_->closes;
        }
        bool isClosed() const { return *closed_; }

    private:
        std::shared_ptr<FakeBridgeApi> script_;
        std::optional<QString> token_;
        std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
    };

    struct Ack {
        qint64 jobId;
        bool success;
        std::optional<QString> error;
        bool unreachable;
        QString token; // the credential of the client it came with
    };

    Duration latency{0};
    BridgeSession sessionAnswer;
    QList<BridgePrinter> printersAnswer;
    std::deque<QList<PulledJob>> pullAnswers;
    std::optional<PollPolicy> poll_;
    // Answers of the wrong shape (JsonTypeError) to give before well-formed ones resume.
    int malformedSessions = 0;
    int malformedPrinters = 0;
    // Failures to raise, one per call, before answers resume.
    std::deque<BridgeApiException> sessionFailures, printersFailures, pullFailures, ackFailures, revokeFailures;
    // For each acknowledgement in turn, whether the server answers it; unanswered ones fail with "Could not
    // reach the server." and are not recorded. Empty: every one is answered.
    std::deque<bool> ackAnswered;
    // Acknowledgements of these jobs are answered 500, every time.
    std::set<qint64> ackRefusedFor;
    // Every acknowledgement is answered 503 while set (a server whose writes fail and reads work).
    bool acksFailing = false;
    // Added to `latency` for acknowledgements only.
    Duration ackLatency{0};

    QStringList calls;
    QList<QList<qint64>> pulledIds;
    std::vector<Ack> acks;     // acknowledgements the server took, in order
    QStringList revokedTokens; // the credential of each revoke the server took, in order
    int ackAttempts = 0;       // including the unanswered ones
    bool closed = false;       // this object, used as a client itself, was closed
    int closes = 0;            // clients made with `Client` that were closed

private:
    using Closed = std::shared_ptr<bool>;

    static BridgeApiException unreachable()
    {
        return BridgeApiException(QStringLiteral("Could not reach the server."));
    }

    QCoro::Task<BridgeSession> answerSession(Closed closedFlag)
    {
        calls << QStringLiteral("session");
        co_await settle(closedFlag, sessionFailures);
        if (malformedSessions > 0) {
            --malformedSessions;
            throw JsonTypeError("\"device\" is not an object");
        }
        BridgeSession answer = sessionAnswer; // a copy: the standing answer stays for later calls
        co_return answer;
    }

    QCoro::Task<QList<BridgePrinter>> answerPrinters(Closed closedFlag)
    {
        calls << QStringLiteral("printers");
        co_await settle(closedFlag, printersFailures);
        if (malformedPrinters > 0) {
            --malformedPrinters;
            throw JsonTypeError("\"printers\" is not a list");
        }
        QList<BridgePrinter> answer = printersAnswer; // a copy: the standing answer stays for later calls
        co_return answer;
    }

    QCoro::Task<QList<PulledJob>> answerPull(Closed closedFlag, QList<qint64> ids)
    {
        calls << QStringLiteral("pull");
        pulledIds.append(ids);
        co_await settle(closedFlag, pullFailures);
        if (pullAnswers.empty())
            co_return QList<PulledJob>{};
        QList<PulledJob> jobs = pullAnswers.front();
        pullAnswers.pop_front();
        co_return jobs;
    }

    QCoro::Task<> answerAck(Closed closedFlag, qint64 jobId, bool success, std::optional<QString> error,
                            bool unreachableFlag, QString token)
    {
        calls << QStringLiteral("ack");
        ++ackAttempts;
        const bool answered = ackAnswered.empty() || ackAnswered.front();
        if (!ackAnswered.empty())
            ackAnswered.pop_front();
        if (ackLatency.count() > 0)
            co_await scheduler_->sleep(ackLatency);
        co_await settle(closedFlag, ackFailures);
        if (!answered)
            throw unreachable();
        if (acksFailing || ackRefusedFor.count(jobId))
            throw BridgeApiException(QStringLiteral("HTTP %1").arg(acksFailing ? 503 : 500), acksFailing ? 503 : 500);
        acks.push_back({jobId, success, error, unreachableFlag, token});
    }

    QCoro::Task<> answerRevoke(Closed closedFlag, QString token)
    {
        calls << QStringLiteral("revoke");
        co_await settle(closedFlag, revokeFailures);
        revokedTokens << token;
    }

    QCoro::Task<> settle(Closed closedFlag, std::deque<BridgeApiException> &failures)
    {
        if (*closedFlag)
            throw unreachable();
        if (latency.count() > 0)
            co_await scheduler_->sleep(latency);
        if (*closedFlag)
            throw unreachable();
        if (!failures.empty()) {
            BridgeApiException failure = failures.front();
            failures.pop_front();
            throw failure;
        }
    }

    std::shared_ptr<Scheduler> scheduler_;
    QString token_;
    Closed closed_ = std::make_shared<bool>(false);
};
