#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The answer to one message: it replies exactly once. Copies share the same answer; later replies are
// ignored, and when the last copy goes without a reply, an error reply ("no-reply") is sent for it, so a
// caller is never left waiting.
class BinaryReply {
public:
    using Sink = std::function<void(QByteArray reply)>;

    BinaryReply() = default;
    explicit BinaryReply(Sink sink);

    // Sends the encoded reply; true for the first reply, false when one was already sent.
    bool send(QByteArray reply) const;
    bool isSent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One end of a connection that carries encoded messages on named channels. Messages and replies are
// delivered in a later turn of the event loop, never by a direct call.
class BinaryMessenger {
public:
    // Receives a message and answers it through `reply`, now or later.
    using MessageHandler = std::function<void(const QByteArray &message, BinaryReply reply)>;
    // Receives the encoded reply to a message that was sent. An empty reply means nobody handled it.
    using ReplyHandler = std::function<void(const QByteArray &reply)>;

    virtual ~BinaryMessenger() = default;

    // Sends `message` on `channel`; `onReply` (when given) receives the one reply.
    virtual void send(const QString &channel, const QByteArray &message, ReplyHandler onReply = {}) = 0;
    // Installs the handler of messages that arrive on `channel`, replacing any earlier one; an empty
    // handler removes it. Messages for a channel without a handler get the empty reply.
    virtual void setMessageHandler(const QString &channel, MessageHandler handler) = 0;
};

// The messenger the logic library talks to its host through, or null when no host embeds it (a headless
// process). The embedding sets it before it starts the logic library's entry point.
BinaryMessenger *logicMessenger();
void setLogicMessenger(BinaryMessenger *messenger);
