/*
 * Finds out how the bridge gets its jobs by watching two sources at once, the subscriptions seen
 * by the business side and the bridge's own output, and puts the answer into words.
 */
#include "delivery_mode.h"

#include "bench_support.h"
#include "bridge_process.h"
#include "business_side.h"

namespace bench {

namespace {
const QString fallbackLine = QStringLiteral("falling back to polling");
} // namespace

Delivery awaitDelivery(BridgeProcess &bridge, const BusinessSide &business)
{
    // Either sign ends the wait early; the result is ignored because both are examined again
    // below.
    waitUntil([&] { return !business.subscribedSockets().isEmpty() || bridge.sawLine(fallbackLine); },
              std::chrono::seconds(20));
    // Checked first, so push wins when both signs are present.
    if (!business.subscribedSockets().isEmpty())
        return Delivery::push;
    if (bridge.sawLine(fallbackLine))
        return Delivery::polling;
    return Delivery::unknown;
}

QString describeDelivery(Delivery delivery, int pollSeconds)
{
    switch (delivery) {
    case Delivery::push:
        return QStringLiteral("push (subscribed to the push service)");
    case Delivery::polling:
        return QStringLiteral("POLLING every %1 s: the bridge said \"Push unavailable — falling back to polling.\"")
            .arg(pollSeconds);
    case Delivery::unknown:
        break;
    }
    return QStringLiteral("unknown: neither subscribed nor fell back within 20 s");
}

} // namespace bench
