#pragma once

#include "bridge/core/completion.h"
#include "bridge/core/scheduler.h"
#include "bridge/server/push_socket.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>
#include <vector>

// A push socket driven by the test: it delivers whatever the test makes the server say and keeps what the
// client sent. Closing it ends its stream, as a real close does.
class FakePushSocket final : public PushSocket {
public:
    QStringList sent;
    int closeCalls = 0;
    int abortCalls = 0;
    bool sendFails = false;
    // The close never finishes by itself; only an abort ends it.
    bool closeHangs = false;

    void receive(const QString &text) { addFrame(text); }
    void receive(const nlohmann::ordered_json &frame) { addFrame(QString::fromStdString(frame.dump())); }
    void receiveBinary(const QByteArray &bytes) { addFrame(bytes); }
    void fail(const QString &error) { addError(error); }
    void end() { addDone(); }

    void send(const QString &text) override
    {
        if (sendFails)
            throw std::runtime_error("broken pipe");
        sent.append(text);
    }

    QCoro::Task<> close() override
    {
        ++closeCalls;
        if (closeHangs) {
            co_await CompletionAwaiter<void>(aborted_);
            co_return;
        }
        addDone();
    }

    void abort() override
    {
        ++abortCalls;
        aborted_->succeed();
        addDone();
    }

    // The "event" of each frame sent, in order.
    QStringList sentEvents() const
    {
        QStringList events;
        for (const QString &frame : sent)
            events.append(QString::fromStdString(nlohmann::json::parse(frame.toStdString()).value("event", "")));
        return events;
    }

    bool wasClosedOrAborted() const { return closeCalls > 0 || abortCalls > 0; }

private:
    std::shared_ptr<CompletionState<void>> aborted_ = std::make_shared<CompletionState<void>>();
};

// Hands out a new fake socket for every connection attempt and records when and for which URL it was asked.
class FakePushSocketFactory {
public:
    explicit FakePushSocketFactory(const Scheduler &scheduler) : scheduler_(scheduler) {}

    std::vector<std::shared_ptr<FakePushSocket>> sockets;
    QStringList urls;
    QList<QDateTime> askedAt;
    // When set, the next request fails with this text instead of making a socket.
    QString failNextWith;

    FakePushSocket &last() { return *sockets.back(); }
    const std::shared_ptr<FakePushSocket> &at(int index) const { return sockets.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(sockets.size()); }

    PushSocketFactory factory()
    {
        return [this](QString url) { return make(std::move(url)); };
    }

private:
    QCoro::Task<std::shared_ptr<PushSocket>> make(QString url)
    {
        urls.append(url);
        askedAt.append(scheduler_.now());
        if (!failNextWith.isEmpty())
            throw std::runtime_error(std::exchange(failNextWith, QString()).toStdString());
        auto made = std::make_shared<FakePushSocket>();
        sockets.push_back(made);
        // Returned from a local: QCoro 0.8 moves out of whatever lvalue is co_returned.
        co_return made;
    }

    const Scheduler &scheduler_;
};
