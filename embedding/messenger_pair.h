#pragma once

#include "binary_messenger.h"

#include <memory>

class PairedMessenger;

// Two connected messenger ends in one process: what one end sends arrives at the other's handler, always
// in a later turn of the main event loop. Each message gets exactly one reply: the handler's, the empty
// reply when the other end has no handler for the channel, an error ("handler-failed") when the handler
// throws, or an error ("channel-closed") for calls still open when the pair goes away.
class MessengerPair {
public:
    MessengerPair();
    ~MessengerPair();
    MessengerPair(const MessengerPair &) = delete;
    MessengerPair &operator=(const MessengerPair &) = delete;

    // The native host's end.
    BinaryMessenger &hostEnd();
    // The logic library's end.
    BinaryMessenger &logicEnd();

private:
    std::unique_ptr<PairedMessenger> host_;
    std::unique_ptr<PairedMessenger> logic_;
};
