#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <variant>

// One incoming frame: a text frame as text, any other frame as its bytes.
using PushFrame = std::variant<QString, QByteArray>;

// A listener's hold on a socket's stream. Cancelling stops all further delivery at once.
class PushSubscription {
public:
    void cancel();
    bool isActive() const;

private:
    friend class PushSocket;
    struct State;
    explicit PushSubscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The connection `ReverbPush` talks through: a stream of frames in order that ends when the connection
// closes or fails, a text sink, and a close. Always held by std::shared_ptr.
class PushSocket : public std::enable_shared_from_this<PushSocket> {
public:
    struct Listener {
        std::function<void(const PushFrame &frame)> onFrame;
        // The stream failed; nothing follows, and the subscription is cancelled.
        std::function<void(const QString &error)> onError;
        // The connection closed; nothing follows.
        std::function<void()> onDone;
    };

    PushSocket();
    virtual ~PushSocket();
    PushSocket(const PushSocket &) = delete;
    PushSocket &operator=(const PushSocket &) = delete;

    // Starts delivering the stream to `listener`. What arrived before is kept and delivered, in order, in a
    // later turn of the event loop, so no frame is lost between opening a socket and listening to it. A
    // stream has one listener; a second call throws std::logic_error.
    PushSubscription listen(Listener listener);

    // Sends one text frame; throws when the frame cannot be sent.
    virtual void send(const QString &text) = 0;
    // Closes the connection normally; completes when it is closed.
    virtual QCoro::Task<> close() = 0;
    // Drops the connection at once, for a close that did not finish in time.
    virtual void abort() = 0;

protected:
    // Called by implementations as the connection delivers; anything after the end or an error is dropped.
    void addFrame(PushFrame frame);
    void addError(const QString &error);
    void addDone();

private:
    struct Event {
        enum class Kind { frame, error, done } kind;
        PushFrame frame;
        QString error;
    };
    void add(Event event);
    void deliver(const Event &event);
    void flush();

    std::deque<Event> pending_;
    std::shared_ptr<PushSubscription::State> listener_;
    bool flushQueued_ = false;
    bool ended_ = false;
    // Lets a queued flush find out that the socket is gone.
    std::shared_ptr<bool> alive_;
};

// Makes the socket for one connection attempt from its URL. A connection that cannot be opened shows up as
// an error on the socket's stream; the factory itself throws only when it cannot make a socket at all.
using PushSocketFactory = std::function<QCoro::Task<std::shared_ptr<PushSocket>>(QString url)>;
