#include "push_socket.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <stdexcept>

struct PushSubscription::State {
    PushSocket::Listener listener;
    bool active = true;
};

void PushSubscription::cancel()
{
    // The handlers stay where they are: cancelling often happens inside one of them.
    if (state_)
        state_->active = false;
}

bool PushSubscription::isActive() const
{
    return state_ && state_->active;
}

PushSocket::PushSocket() : alive_(std::make_shared<bool>(true))
{}

PushSocket::~PushSocket() = default;

PushSubscription PushSocket::listen(Listener listener)
{
    if (listener_)
        throw std::logic_error("the push socket's stream is already being listened to");
    listener_ = std::make_shared<PushSubscription::State>();
    listener_->listener = std::move(listener);
    if (!pending_.empty() && !flushQueued_) {
        flushQueued_ = true;
        std::weak_ptr<bool> alive = alive_;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
                if (alive.lock())
                    flush();
            },
            Qt::QueuedConnection);
    }
    return PushSubscription(listener_);
}

void PushSocket::addFrame(PushFrame frame)
{
    add(Event{Event::Kind::frame, std::move(frame), QString()});
}

void PushSocket::addError(const QString &error)
{
    add(Event{Event::Kind::error, PushFrame(), error});
}

void PushSocket::addDone()
{
    add(Event{Event::Kind::done, PushFrame(), QString()});
}

void PushSocket::add(Event event)
{
    if (ended_)
        return;
    ended_ = event.kind != Event::Kind::frame;
    // Held back until someone listens, and behind anything still queued so the order is kept.
    if (!listener_ || flushQueued_) {
        pending_.push_back(std::move(event));
        return;
    }
    deliver(event);
}

void PushSocket::flush()
{
    const std::shared_ptr<PushSocket> keepAlive = weak_from_this().lock();
    // Still marked as queued while it runs, so an event that arrives meanwhile lines up behind the rest.
    while (!pending_.empty()) {
        const Event event = std::move(pending_.front());
        pending_.pop_front();
        deliver(event);
    }
    flushQueued_ = false;
}

void PushSocket::deliver(const Event &event)
{
    // The listener may drop its last reference to this socket while it handles the event.
    const std::shared_ptr<PushSocket> keepAlive = weak_from_this().lock();
    const std::shared_ptr<PushSubscription::State> target = listener_;
    if (!target || !target->active)
        return;
    switch (event.kind) {
    case Event::Kind::frame:
        if (target->listener.onFrame)
            target->listener.onFrame(event.frame);
        break;
    case Event::Kind::error:
        // The first error ends the subscription.
        target->active = false;
        if (target->listener.onError)
            target->listener.onError(event.error);
        break;
    case Event::Kind::done:
        target->active = false;
        if (target->listener.onDone)
            target->listener.onDone();
        break;
    }
}
