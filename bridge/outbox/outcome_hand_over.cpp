/*
 * Drains the outbox front to back through a short-lived client built from the stored server
 * address and token. Each entry leaves the outbox only once the server has answered for it, so
 * stopping early keeps the rest in order.
 */
#include "outcome_hand_over.h"

#include "bridge/core/debug_output.h"
#include "bridge/server/bridge_api_client.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/settings/settings_store.h"
#include "plugins/secure_store/secure_store.h"

namespace {

QCoro::Task<> sendAll(std::shared_ptr<OutcomeOutbox> outbox, std::shared_ptr<BridgeApiClient> client,
                      std::shared_ptr<int> sent)
{
    while (const std::optional<OwedOutcome> entry = outbox->front()) {
        try {
            co_await client->ackJob(entry->jobId, entry->success, entry->error, entry->unreachable);
        } catch (const BridgeApiException &error) {
            // A 4xx such as 404 settles the entry; 401, 403, 408, 429, a 5xx or no status at all
            // ends the run with the entry still owed. If three entries meet success, 404 and 503,
            // two are removed and counted.
            const bool final = error.statusCode && *error.statusCode >= 400 && *error.statusCode < 500 &&
                               *error.statusCode != 401 && *error.statusCode != 403 && *error.statusCode != 408 &&
                               *error.statusCode != 429;
            if (!final) {
                debugPrint(QStringLiteral("[pair] the earlier pairing's outcomes could not be sent: ") + error.message);
                co_return;
            }
            // The server answered for this one: sending it again changes nothing.
        }
        // Without this, front() would give the same entry again and the loop would not advance.
        outbox->remove(entry->sequence);
        ++*sent;
    }
}

} // namespace

QCoro::Task<int> sendOwedWithStoredPairing(std::shared_ptr<OutcomeOutbox> outbox, Duration limit,
                                           std::shared_ptr<Scheduler> scheduler)
{
    QString serverUrl;
    QString token;
    try {
        serverUrl = co_await SettingsStore::serverUrl();
        token = co_await SettingsStore::bridgeToken();
    } catch (const SecureStoreError &) {
        co_return 0;
    }
    if (serverUrl.isEmpty() || token.isEmpty())
        co_return 0;
    outbox->open();
    // Checked after open(), because loading can itself add outcomes for jobs a stop interrupted.
    if (!outbox->isDurable() || !outbox->belongsTo(serverUrl, token) || outbox->waiting() == 0)
        co_return 0;
    auto client = std::make_shared<BridgeApiClient>(serverUrl, token);
    // Shared with sendAll, so a timeout still returns what was counted until then.
    auto sent = std::make_shared<int>(0);
    try {
        co_await scheduler->withTimeout(sendAll(outbox, client, sent), limit);
    } catch (const TimeoutError &) {
        debugPrint(QStringLiteral("[pair] sending the earlier pairing's outcomes took too long"));
    }
    client->close();
    co_return *sent;
}
