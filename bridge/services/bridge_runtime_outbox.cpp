// The outcomes owed to the server: sending the outbox, its back-off, and ending a pairing without
// losing or misdirecting what it still owes.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/services/bridge_api_exception.h"
#include "bridge/services/settings_store.h"

#include "plugins/secure_store/secure_store.h"

#include <QScopeGuard>

#include <array>

using namespace std::chrono_literals;

namespace {
constexpr std::array<Duration, 3> reportRepeatWaits{500ms, 1s, 2s};
constexpr Duration outboxRetryFirst = 5s;
constexpr Duration outboxRetryLongest = 120s;
// How long ending a pairing spends sending what the outbox still holds before the credential is revoked.
constexpr Duration outboxFlushOnUnpairLimit = 3s;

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

QCoro::Task<BridgeRuntime::ReportResult> BridgeRuntime::_flushOutbox(std::shared_ptr<BridgeApi> client, bool repeat)
{
    const WorkGuard hold(this);
    // One sender at a time keeps the outcomes in order; a sender reads the oldest entry afresh before
    // each send, so outcomes recorded while another sender runs are not left behind.
    while (outboxSending_) {
        const auto idle = outboxIdle_;
        co_await CompletionAwaiter<void>(idle);
    }
    outboxSending_ = true;
    outboxIdle_ = std::make_shared<CompletionState<void>>();
    const auto release = qScopeGuard([this] {
        outboxSending_ = false;
        std::exchange(outboxIdle_, nullptr)->succeed();
    });
    co_return co_await _sendOutbox(std::move(client), repeat);
}

QCoro::Task<BridgeRuntime::ReportResult> BridgeRuntime::_sendOutbox(std::shared_ptr<BridgeApi> client, bool repeat)
{
    for (;;) {
        if (unauthorised_)
            co_return ReportResult::unauthorised;
        // What the outbox owes belongs to the pairing that adopted it: the client of another (a drain of an
        // earlier pairing still ending) never carries it.
        if (!outbox->mayBeSentWith(client->token()))
            co_return ReportResult::told;
        const std::optional<OwedOutcome> entry = outbox->front();
        if (!entry) {
            outboxTimer_.reset();
            outboxRetryIndex_ = 0;
            co_return ReportResult::told;
        }
        for (size_t attempt = 0;; ++attempt) {
            std::optional<BridgeApiException> failure;
            try {
                co_await client->ackJob(entry->jobId, entry->success, entry->error, entry->unreachable);
            } catch (const BridgeApiException &error) {
                failure = error;
            }
            if (!failure) {
                outbox->remove(entry->sequence);
                _markSuccess();
                _addLog(entry->late && entry->success
                            ? QStringLiteral("Job %1: the server now knows it printed.").arg(entry->jobId)
                            : entry->logLine,
                        entry->success       ? LogSeverity::info
                        : entry->unreachable ? LogSeverity::warning
                                             : LogSeverity::error);
                break;
            }
            if (isUnauthorised(*failure)) {
                _fail(*failure);
                co_return ReportResult::unauthorised;
            }
            if (!isUnanswered(*failure)) {
                // The server answered and refused this outcome (a claim that is no longer this device's,
                // say): sending it again changes nothing.
                outbox->remove(entry->sequence);
                _markSuccess();
                _addLog(QStringLiteral("Job %1: the server refused its outcome: %2")
                            .arg(entry->jobId)
                            .arg(failure->displayMessage()),
                        LogSeverity::warning);
                break;
            }
            if (!repeat || attempt == reportRepeatWaits.size()) {
                if (repeat && !entry->late) {
                    _fail(*failure);
                    _addLog(entry->success
                                ? QStringLiteral("Job %1 printed, but the server could not be told.").arg(entry->jobId)
                                : QStringLiteral("Job %1: the server could not be told its outcome.").arg(entry->jobId),
                            LogSeverity::warning);
                }
                outbox->markLate(entry->sequence);
                _scheduleOutboxRetry();
                co_return ReportResult::unanswered;
            }
            co_await scheduler->sleep(reportRepeatWaits[attempt]);
        }
    }
}

QCoro::Task<> BridgeRuntime::_flushOutboxNow()
{
    const WorkGuard hold(this);
    const std::shared_ptr<BridgeApi> client = api;
    if (!running || !client || outbox->waiting() == 0)
        co_return;
    co_await _flushOutbox(client, false);
}

void BridgeRuntime::_scheduleOutboxRetry()
{
    if (!running || unauthorised_ || outboxTimer_)
        return;
    Duration delay = outboxRetryFirst;
    for (size_t doubling = 0; doubling < outboxRetryIndex_ && delay < outboxRetryLongest; ++doubling)
        delay *= 2;
    delay = std::min(delay, outboxRetryLongest);
    ++outboxRetryIndex_;
    outboxTimer_ = scheduler->singleShot(delay, [this] {
        auto firing = std::move(outboxTimer_);
        _startUnawaited(_flushOutboxNow(), QStringLiteral("[bridge] outbox"));
    });
}

QCoro::Task<> BridgeRuntime::_endPairing(std::shared_ptr<BridgeApi> client)
{
    const WorkGuard hold(this);
    // Nothing more is pulled from here on; the running drain finishes with the client it holds.
    running = false;
    ++runGeneration_;
    ++stopGeneration;
    _cancelTimers();
    co_await _finishDrainBeforeStop();

    if (client) {
        _openOutbox();
        if (!unauthorised_ && outbox->waiting() > 0) {
            try {
                co_await scheduler->withTimeout(_flushOutbox(client, false), outboxFlushOnUnpairLimit);
            } catch (const TimeoutError &) {
                debugPrint(QStringLiteral("[bridge] sending the outbox before unpairing took too long"));
            }
        }
        std::exception_ptr error;
        try {
            co_await client->revoke();
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            _addLog(QStringLiteral("Could not tell the server this device was unpaired: ") + describeException(error),
                    LogSeverity::warning);
    }
    // What is left belongs to a device that no longer exists: never sent with another credential. The
    // printed jobs stay: a ticket on paper must not print again if the server offers it to a new pairing.
    const int dropped = outbox->dropOwed(QStringLiteral("the device it belongs to no longer exists"));
    if (dropped > 0) {
        _addLog(QStringLiteral("%1 outcomes never reached the server and were dropped: they belong to a device "
                               "that no longer exists.")
                    .arg(dropped),
                LogSeverity::error);
    }
    unauthorised_ = false;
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
        co_await scheduler->withTimeout(_flushOutbox(earlier, false), outboxFlushOnUnpairLimit);
    } catch (const TimeoutError &) {
        debugPrint(QStringLiteral("[bridge] sending the earlier pairing's outcomes took too long"));
    }
    earlier->close();
}

QCoro::Task<bool> BridgeRuntime::_pairingChanged()
{
    const WorkGuard hold(this);
    const std::shared_ptr<BridgeApi> client = api;
    if (!client)
        co_return false;
    std::optional<std::pair<QString, QString>> stored;
    try {
        QString storedUrl = co_await SettingsStore::serverUrl();
        QString storedToken = co_await SettingsStore::bridgeToken();
        stored = std::make_pair(std::move(storedUrl), std::move(storedToken));
    } catch (const SecureStoreError &) {
        co_return false;
    }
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
