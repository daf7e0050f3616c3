#pragma once

// How a running bridge hears about jobs: through the push service, or by polling alone.

#include <QString>

namespace bench {

class BridgeProcess;
class BusinessSide;

enum class Delivery { push, polling, unknown };

// Waits after "Status: Idle" until the bridge has subscribed to the push service or has said it falls
// back to polling (at most 20 s: the push handshake's own limit is 15 s).
Delivery awaitDelivery(BridgeProcess &bridge, const BusinessSide &business);

// "push", "polling every N s (…)" and so on, for the output.
QString describeDelivery(Delivery delivery, int pollSeconds);

} // namespace bench
