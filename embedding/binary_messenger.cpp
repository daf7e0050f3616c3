/*
 * Holds a reply's sink and its sent flag in one State that all copies share, so the first copy to
 * send wins, and keeps the process-wide logic messenger as a plain pointer it never deletes.
 */
#include "binary_messenger.h"

#include "standard_codec.h"

struct BinaryReply::State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State()
    {
        // Dropped without an answer: the caller still hears exactly one reply.
        if (!sent && sink)
            sink(StandardCodec::encodeError(QStringLiteral("no-reply"),
                                            QStringLiteral("the call was dropped without a reply")));
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    Sink sink;
    bool sent = false;
};

BinaryReply::BinaryReply(Sink sink) : state_(std::make_shared<State>(std::move(sink)))
{}

bool BinaryReply::send(QByteArray reply) const
{
    if (!state_ || state_->sent)
        return false;
    // Set before the sink runs, so a sink that sends again through another copy gets false instead
    // of a second delivery.
    state_->sent = true;
    if (state_->sink)
        state_->sink(std::move(reply));
    return true;
}

bool BinaryReply::isSent() const
{
    return state_ && state_->sent;
}

namespace {
BinaryMessenger *currentLogicMessenger = nullptr;
}

BinaryMessenger *logicMessenger()
{
    return currentLogicMessenger;
}

void setLogicMessenger(BinaryMessenger *messenger)
{
    currentLogicMessenger = messenger;
}
