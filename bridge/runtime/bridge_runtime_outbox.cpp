// The outcomes owed to the server: sending the outbox, its back-off, and ending a pairing without
// losing or misdirecting what it still owes.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/settings/settings_store.h"

#include "plugins/secure_store/secure_store.h"

#include <QScopeGuard>

#include <array>

using namespace std::chrono_literals;

namespace {
constexpr std::array<Duration, 3> reportRepeatWaits{500ms, 1s, 2s};
// Each outcome's own back-off after its repeats: a delay drawn evenly up to a ceiling that starts at 5 s
// and doubles to 2 minutes, so bridges that lost the same server do not come back in step.
constexpr Duration outboxRetryFloor = 1s;
constexpr Duration outboxRetryFirst = 5s;
constexpr Duration outboxRetryLongest = 120s;
// How many outcomes travel at once: enough that a slow or refused one never holds the others, few enough
// that a backlog of owed outcomes does not flood a server that has just come back.
constexpr int maxOutcomesInFlight = 4;
// When no acknowledgement at all has been answered for this long and more than `pausedAfterOwed` outcomes
// wait, the bridge claims no more jobs until one is answered: it does not take on jobs it cannot answer for.
constexpr Duration claimingPausedAfter = 120s;
constexpr int pausedAfterOwed = 10;
// How long ending a pairing spends sending what the outbox still holds before the credential is revoked.
constexpr Duration outboxFlushOnUnpairLimit = 3s;
// When the process ends while a pairing waits for its tickets: sending what it owes and the revoke get this
// long each, so a quit stays short.
constexpr Duration endingOnQuitLimit = 500ms;

QString droppedAsUnpaired(int dropped)
{
    return QStringLiteral("%1 outcomes never reached the server and were dropped: they belong to a device that no "
                          "longer exists.")
        .arg(dropped);
}

bool isUnauthorised(const BridgeApiException &error)
{
    return error.statusCode == 401 || error.statusCode == 403;
}

// No answer, a server error, "timed out" and "too many requests" mean "try again"; any other answer
// from the server is final.
bool isUnanswered(const BridgeApiException &error)
{
    return !error.statusCode || *error.statusCode >= 500 || *error.statusCode == 408 || *error.statusCode == 429;
}
} // namespace

void BridgeRuntime::_openOutbox()
{
    if (!outboxConnected_) {
        outboxConnected_ = true;
        QObject::connect(outbox.get(), &OutcomeOutbox::logLine, this,
                         [this](const QString &line) { _addLog(line, LogSeverity::warning); });
    }
    outbox->open();
}

void BridgeRuntime::_pumpOutbox(std::shared_ptr<BridgeApi> through)
{
    // While a stop waits for the lanes, their outcomes still go, with the client of the pull that claimed them.
    const std::shared_ptr<BridgeApi> client = through ? through : api;
    // What the outbox owes belongs to the pairing that adopted it: the client of another never carries it.
    if (!client || unauthorised_ || !outbox->mayBeSentWith(client->token()))
        return;
    // A delivery may end before it returns (and pump again): that pass is run here, after this one.
    if (pumping_) {
        pumpAgain_ = true;
        return;
    }
    pumping_ = true;
    const auto done = qScopeGuard([this] { pumping_ = false; });
    do {
        pumpAgain_ = false;
        QSet<qint64> seen;
        const QList<OwedOutcome> owed = outbox->owed();
        for (const OwedOutcome &entry : owed) {
            if (outcomesInFlight_ >= maxOutcomesInFlight || pumpAgain_ || unauthorised_)
                break;
            // A job's later outcome waits for its earlier one.
            if (seen.contains(entry.jobId))
                continue;
            seen.insert(entry.jobId);
            OutcomeDelivery &delivery = deliveries_[entry.jobId];
            if (delivery.inFlight || delivery.retry || delivery.parked || !outbox->owes(entry.sequence))
                continue;
            delivery.inFlight = true;
            ++outcomesInFlight_;
            startUnawaited(_deliverOutcome(entry, client), QStringLiteral("[bridge] outcome"));
        }
    } while (pumpAgain_ && !unauthorised_);
}

QCoro::Task<> BridgeRuntime::_deliverOutcome(OwedOutcome entry, std::shared_ptr<BridgeApi> client)
{
    // No work guard: an acknowledgement still on the wire never keeps a stopped runtime alive (the stop
    // closes its client, which ends it); should the runtime be gone when it answers, nothing is touched.
    const std::shared_ptr<bool> alive = alive_;
    // Its first send waits for its flush (whatever the result: a failed one is told by the health row).
    const bool stillOwed = co_await _afterOutcomeFlush(entry.sequence);
    if (!*alive)
        co_return;
    std::optional<BridgeApiException> failure;
    if (stillOwed) {
        try {
            co_await client->ackJob(entry.jobId, entry.success, entry.error, entry.unreachable);
        } catch (const BridgeApiException &error) {
            failure = error;
        }
    }
    if (!*alive)
        co_return;
    --outcomesInFlight_;
    OutcomeDelivery &delivery = deliveries_[entry.jobId];
    delivery.inFlight = false;
    if (!stillOwed) {
        // Dropped or taken while its flush ran.
        deliveries_.erase(entry.jobId);
        _pumpOutbox(running ? nullptr : client);
        co_return;
    }
    if (failure && isUnauthorised(*failure)) {
        if (!unauthorised_)
            _fail(*failure);
        co_return;
    }
    if (!failure || !isUnanswered(*failure)) {
        // Taken, or answered and refused (a claim that is no longer this device's, say): sending it again
        // changes nothing. Either way the server answers acknowledgements.
        outbox->settle(entry);
        deliveries_.erase(entry.jobId);
        // Pulls may have been answered all through an outage of acknowledgements alone, so the bridge never
        // looked offline: the first acknowledgement answered after it is what says the others may go now.
        const bool acksAnswerAgain = acksUnansweredSince_.has_value();
        acksUnansweredSince_.reset();
        claimingPausedLogged_ = false;
        _markSuccess();
        if (!failure) {
            _addLog(entry.late && entry.success
                        ? QStringLiteral("Job %1: the server now knows it printed.").arg(entry.jobId)
                        : entry.logLine,
                    entry.success       ? LogSeverity::info
                    : entry.unreachable ? LogSeverity::warning
                                        : LogSeverity::error);
        } else {
            _addLog(QStringLiteral("Job %1: the server refused its outcome: %2")
                        .arg(entry.jobId)
                        .arg(failure->displayMessage()),
                    LogSeverity::warning);
        }
        if (acksAnswerAgain && running)
            _retryOutcomesNow();
        else
            _pumpOutbox(running ? nullptr : client);
        notifyListeners();
        co_return;
    }

    if (!acksUnansweredSince_)
        acksUnansweredSince_ = scheduler->monotonicNow();
    const size_t tries = ++delivery.unanswered;
    Duration delay;
    if (delivery.backoffs == 0 && tries <= reportRepeatWaits.size()) {
        delay = reportRepeatWaits[tries - 1];
    } else {
        if (!entry.late) {
            // Its repeats are spent: said once, and from now on it is an outcome that outlived a try.
            _fail(*failure);
            _addLog(entry.success
                        ? QStringLiteral("Job %1 printed, but the server could not be told.").arg(entry.jobId)
                        : QStringLiteral("Job %1: the server could not be told its outcome.").arg(entry.jobId),
                    LogSeverity::warning);
            outbox->markLate(entry.sequence);
        }
        const size_t doublings = delivery.backoffs++;
        Duration ceiling = outboxRetryFirst;
        for (size_t doubling = 0; doubling < doublings && ceiling < outboxRetryLongest; ++doubling)
            ceiling *= 2;
        delay = jitteredDelay(outboxRetryFloor, std::min(ceiling, outboxRetryLongest), *random);
    }
    // Its quick repeats go on with the client it was sent with; its back-off only while the bridge runs (a
    // stopped one sends what is owed when it starts again).
    if ((running || delivery.backoffs == 0) && outbox->owes(entry.sequence)) {
        const qint64 jobId = entry.jobId;
        delivery.retry = scheduler->preciseSingleShot(delay, [this, jobId, client] {
            const auto found = deliveries_.find(jobId);
            if (found == deliveries_.end())
                return;
            auto firing = std::move(found->second.retry);
            _pumpOutbox(running ? nullptr : client);
        });
    } else if (!outbox->owes(entry.sequence)) {
        deliveries_.erase(entry.jobId);
    } else {
        // Waits for the next start (or for the server to answer again).
        delivery.parked = true;
    }
    // Another outcome may take the place this one leaves.
    _pumpOutbox(running ? nullptr : client);
    notifyListeners();
}

QCoro::Task<bool> BridgeRuntime::_afterOutcomeFlush(qint64 sequence)
{
    if (const std::shared_ptr<CompletionState<bool>> saving = outbox->whenSaved(sequence)) {
        CompletionAwaiter<bool> flushed(saving);
        co_await flushed;
    }
    // Still owed: the flush's result does not matter here (a failed one leaves it in memory, still sent).
    co_return outbox->owes(sequence);
}

void BridgeRuntime::_retryOutcomesNow()
{
    for (auto &[job, delivery] : deliveries_) {
        delivery.retry.reset();
        delivery.parked = false;
    }
    _pumpOutbox();
}

bool BridgeRuntime::_claimingPaused() const
{
    return acksUnansweredSince_ && scheduler->monotonicNow() - *acksUnansweredSince_ >= claimingPausedAfter &&
           outbox->waiting() > pausedAfterOwed;
}

QCoro::Task<BridgeRuntime::ReportResult> BridgeRuntime::_flushOutbox(std::shared_ptr<BridgeApi> client,
                                                                     bool ofCurrentRun)
{
    const WorkGuard hold(this);
    ReportResult result = ReportResult::told;
    QSet<qint64> seen;
    // Only the outcomes of the pairing of this credential; one that is dropped meanwhile (the outbox changed
    // hands) is owed no more, and one kept aside for an ending pairing is still that pairing's.
    const QList<OwedOutcome> owed = outbox->owedWith(client->token());
    for (const OwedOutcome &entry : owed) {
        if (ofCurrentRun && unauthorised_)
            co_return ReportResult::unauthorised;
        // Taken meanwhile, or a job's later outcome behind its earlier one.
        if (seen.contains(entry.jobId) || !outbox->owes(entry.sequence))
            continue;
        seen.insert(entry.jobId);
        if (!(co_await _afterOutcomeFlush(entry.sequence)))
            continue;
        std::optional<BridgeApiException> failure;
        try {
            co_await client->ackJob(entry.jobId, entry.success, entry.error, entry.unreachable);
        } catch (const BridgeApiException &error) {
            failure = error;
        }
        if (failure && isUnauthorised(*failure)) {
            if (ofCurrentRun)
                _fail(*failure);
            co_return ReportResult::unauthorised;
        }
        if (failure && isUnanswered(*failure)) {
            result = ReportResult::unanswered;
            continue;
        }
        outbox->settle(entry);
        // An ending pairing's outcome leaves the current run's deliveries alone (the same job may be owed to both).
        if (ofCurrentRun)
            deliveries_.erase(entry.jobId);
        _addLog(failure ? QStringLiteral("Job %1: the server refused its outcome: %2")
                              .arg(entry.jobId)
                              .arg(failure->displayMessage())
                : entry.late && entry.success
                    ? QStringLiteral("Job %1: the server now knows it printed.").arg(entry.jobId)
                    : entry.logLine,
                failure             ? LogSeverity::warning
                : entry.success     ? LogSeverity::info
                : entry.unreachable ? LogSeverity::warning
                                    : LogSeverity::error);
    }
    co_return result;
}

QCoro::Task<> BridgeRuntime::_endPairing(std::shared_ptr<BridgeApi> client)
{
    const WorkGuard hold(this);
    // Nothing more is pulled from here on; the running drain finishes with the client it holds.
    running = false;
    ++runGeneration_;
    ++stopGeneration;
    _cancelTimers();
    // What the drain's tickets owe goes just below, with this pairing's client, before the revoke.
    co_await _finishDrainBeforeStop(false);
    // A drain given up on ends here; its tickets still going out finish in their lanes. The next pairing then
    // starts drains of its own rather than joining one that waits for this pairing's ticket.
    if (drain_ && drainGivenUpOn_ && drainInFlight.current() == drainGivenUpOn_) {
        drain_->givenUp = true;
        _wakeDrain();
    }
    const bool refused = std::exchange(unauthorised_, false);
    if (!client) {
        // Nobody can tell the server: what is owed is dropped all the same, never sent with another credential.
        const int dropped = outbox->dropOwed(QStringLiteral("the device it belongs to no longer exists"));
        if (dropped > 0)
            _addLog(droppedAsUnpaired(dropped), LogSeverity::error);
        co_return;
    }
    _openOutbox();
    if (ticketsOut_.value(client.get()) > 0 && !_isEnding(client)) {
        // A ticket outlived the wait: the pairing ends once it is out, and the caller (and a new pairing)
        // goes on meanwhile.
        outbox->holdEnding(client->token());
        _startUnawaited(_retirePairing(client, true, refused), QStringLiteral("[bridge] ending the pairing"));
        co_return;
    }
    co_await _retirePairing(client, true, refused);
}

// Ending a pairing while the process goes on (unpaired, paired again, a reload after `pair`) when one of its
// tickets is still printing after the stop's 9 s wait: the credential is revoked only once that ticket is
// out (it ends by itself, at the latest on the printer connection's own time-outs) and its outcome has been
// sent with this pairing's client. Meanwhile the outbox keeps this pairing's outcomes aside when the next
// pairing adopts it, so neither pairing's outcomes travel with the other's credential, and the next pairing
// runs. A job the old pairing is still printing is not printed by the new one (the lanes and the outbox's
// "printing" mark say so); once printed, the printed jobs keep it from printing again.
//
// A process stop (SIGTERM, quit) meanwhile stays a stop: it does not wait for the ticket beyond its own
// bounds. The desktop's quit revokes at once (`endPairingsNow`); a headless process ends with the ticket's
// "printing" mark on the disk, so the next start reports it failed ("may have printed") and never prints it
// again, as after any stop mid-ticket.
QCoro::Task<> BridgeRuntime::_retirePairing(std::shared_ptr<BridgeApi> client, bool revoke, bool refused)
{
    const WorkGuard hold(this);
    auto ending = std::make_shared<EndingPairing>();
    ending->client = client;
    endingPairings_.push_back(ending);
    const bool waited = ticketsOut_.value(client.get()) > 0;
    while (ticketsOut_.value(client.get()) > 0 && !ending->hurried) {
        ending->wake = std::make_shared<CompletionState<void>>();
        co_await CompletionAwaiter<void>(ending->wake);
    }
    if (!refused && !outbox->owedWith(client->token()).isEmpty()) {
        try {
            co_await scheduler->withTimeout(_flushOutbox(client, false),
                                            ending->hurried ? endingOnQuitLimit : outboxFlushOnUnpairLimit);
        } catch (const TimeoutError &) {
            debugPrint(QStringLiteral("[bridge] sending the outbox before unpairing took too long"));
        }
    }
    if (revoke) {
        std::exception_ptr error;
        try {
            if (ending->hurried)
                co_await scheduler->withTimeout(client->revoke(), endingOnQuitLimit);
            else
                co_await client->revoke();
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            _addLog(QStringLiteral("Could not tell the server this device was unpaired: ") + describeException(error),
                    LogSeverity::warning);
    }
    // What is left is never sent with another credential. The printed jobs stay: a ticket on paper must not
    // print again if the server offers it to a new pairing.
    const int dropped = outbox->releaseEnding(
        client->token(),
        revoke ? QStringLiteral("the device it belongs to no longer exists")
               : QStringLiteral("it belongs to an earlier pairing of this device and was not sent in time"));
    if (revoke && dropped > 0)
        _addLog(droppedAsUnpaired(dropped), LogSeverity::error);
    // A client that waited for its tickets is no other run's: it ends here.
    if (waited)
        client->close();
    std::erase(endingPairings_, ending);
    ending->done->succeed();
}

bool BridgeRuntime::_isEnding(const std::shared_ptr<BridgeApi> &client) const
{
    return std::any_of(endingPairings_.begin(), endingPairings_.end(),
                       [&client](const std::shared_ptr<EndingPairing> &ending) { return ending->client == client; });
}

void BridgeRuntime::_wakeEndingPairings()
{
    const auto pending = endingPairings_;
    for (const std::shared_ptr<EndingPairing> &ending : pending) {
        if (ending->wake)
            std::exchange(ending->wake, nullptr)->succeed();
    }
}

QCoro::Task<> BridgeRuntime::endPairingsNow()
{
    const WorkGuard hold(this);
    const auto pending = endingPairings_;
    for (const std::shared_ptr<EndingPairing> &ending : pending)
        ending->hurried = true;
    _wakeEndingPairings();
    const auto finished = [](std::shared_ptr<CompletionState<void>> done) -> QCoro::Task<> {
        CompletionAwaiter<void> awaiting(done);
        co_await awaiting;
    };
    for (const std::shared_ptr<EndingPairing> &ending : pending) {
        try {
            co_await scheduler->withTimeout(finished(ending->done), 2 * endingOnQuitLimit);
        } catch (const TimeoutError &) {
            debugPrint(QStringLiteral("[bridge] ending an earlier pairing on quit took too long"));
        }
    }
}

QCoro::Task<> BridgeRuntime::_handOverOwed(QString serverUrl, QString token)
{
    const WorkGuard hold(this);
    // Only the pairing of this process's last run can be sent for: its credential is still in memory.
    if (outbox->waiting() == 0 || outbox->belongsTo(serverUrl, token) || serverUrl_.isEmpty() || runToken_.isEmpty() ||
        !outbox->belongsTo(serverUrl_, runToken_))
        co_return;
    const std::shared_ptr<BridgeApi> earlier = apiFactory(serverUrl_, runToken_);
    try {
        co_await scheduler->withTimeout(_flushOutbox(earlier), outboxFlushOnUnpairLimit);
    } catch (const TimeoutError &) {
        debugPrint(QStringLiteral("[bridge] sending the earlier pairing's outcomes took too long"));
    }
    earlier->close();
}

QCoro::Task<bool> BridgeRuntime::_handOverOnStop(std::shared_ptr<BridgeApi> client)
{
    const WorkGuard hold(this);
    const bool changed = co_await _pairingChanged();
    if (!changed || outbox->waiting() == 0)
        co_return changed;
    try {
        co_await scheduler->withTimeout(_flushOutbox(client), outboxFlushOnUnpairLimit);
    } catch (const TimeoutError &) {
        debugPrint(QStringLiteral("[bridge] sending the earlier pairing's outcomes on stop took too long"));
    }
    co_return true;
}

QCoro::Task<std::optional<std::pair<QString, QString>>> BridgeRuntime::_storedPairing()
{
    try {
        QString storedUrl = co_await SettingsStore::serverUrl();
        QString storedToken = co_await SettingsStore::bridgeToken();
        co_return std::make_pair(std::move(storedUrl), std::move(storedToken));
    } catch (const SecureStoreError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> BridgeRuntime::_pairingChanged()
{
    const WorkGuard hold(this);
    const std::shared_ptr<BridgeApi> client = api;
    if (!client)
        co_return false;
    const std::optional<std::pair<QString, QString>> stored = co_await _storedPairing();
    if (!stored)
        co_return false;
    // A cleared credential is an unpairing, which ends the run itself.
    if (stored->first.isEmpty() || stored->second.isEmpty())
        co_return false;
    co_return stored->first != serverUrl_ || stored->second != runToken_;
}

QCoro::Task<> BridgeRuntime::_disconnectPush(std::shared_ptr<PushClient> client)
{
    const WorkGuard hold(this);
    std::exception_ptr error;
    try {
        co_await client->disconnect();
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        debugPrint(QStringLiteral("[bridge] push disconnect failed: ") + describeException(error));
}
