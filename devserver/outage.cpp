/*
 * Simulates a server that is gone for a while. The pending one-shot timer is itself the state: an
 * outage lasts as long as the handle is held, and the timer's callback ends it. The admin call
 * drives this through begin, and others hear of it through the changed signal.
 */
#include "outage.h"

#include "devserver_state.h"

Outage::Outage(std::shared_ptr<Scheduler> scheduler, QObject *parent)
    : QObject(parent), scheduler_(std::move(scheduler))
{}

void Outage::begin(Duration length)
{
    if (length <= Duration(0)) {
        end();
        return;
    }
    // Taken before the timer is replaced: a new length during an outage moves its end without
    // announcing a second start.
    const bool wasActive = isActive();
    endsAt_ = scheduler_->monotonicNow() + length;
    timer_ = scheduler_->preciseSingleShot(length, [this] { end(); });
    if (!wasActive)
        Q_EMIT changed(true);
}

void Outage::end()
{
    if (!timer_)
        return;
    // Cancelled first: `isActive` is false for whoever hears of the end. The handle may be dropped inside the
    // timer's own callback.
    timer_.reset();
    Q_EMIT changed(false);
}

Duration Outage::remaining() const
{
    if (!timer_)
        return Duration(0);
    // The end may have passed before the timer's callback has run; the difference is then negative
    // and is reported as zero.
    return std::max(Duration(0), endsAt_ - scheduler_->monotonicNow());
}

HttpAnswer outageAnswer()
{
    return messageAnswer(503, QStringLiteral("The service is unavailable. Try again later."));
}

HttpAnswer handleOutageAdmin(DevServerState &state, const HttpCall &call)
{
    if (call.method == "POST") {
        const qint64 seconds = requiredInteger(call.jsonBody(), "seconds");
        state.log(seconds > 0 ? QStringLiteral("Outage for %1 s: the bridge API answers 503 and the push service "
                                               "refuses connections (injected fault)")
                                    .arg(seconds)
                              : QStringLiteral("Outage ended (injected fault)"));
        state.outage.begin(std::chrono::seconds(seconds));
    } else if (call.method != "GET") {
        return messageAnswer(405, QStringLiteral("Use GET or POST."));
    }
    // Reached by GET and POST alike, so a POST is answered with the state it has just produced.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.outage.remaining()).count();
    return jsonAnswer(200, {{"active", state.outage.isActive()}, {"remaining_ms", left}});
}
