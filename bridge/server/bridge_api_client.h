#pragma once

// bridge/server/: everything that talks to the business server: this HTTP client of the bridge API and its
// errors, pairing by code, the push client with its socket and frames. It may use the settings and the
// server's records, never the runtime that drives it.

#include "bridge/core/scheduler.h"
#include "bridge/models/pairing_result.h"
#include "bridge/server/bridge_api.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class QNetworkRequest;

// The body of a server answer as a JSON object: an empty object when the body is blank, is not JSON, is
// JSON of another kind or nests deeper than `maxAnswerDepth` (then `tooDeep` is set when given). Never
// throws, whatever the server sent.
inline constexpr int maxAnswerDepth = 128;
nlohmann::json decodeAnswerBody(const QByteArray &body, bool *tooDeep = nullptr);

// The bridge API over HTTP(S): every request carries the device token, is bounded in time as a whole, and
// fails with BridgeApiException (rejected status or no usable answer) or JsonTypeError (answer of the
// wrong shape). Several requests may be in flight at once.
class BridgeApiClient final : public BridgeApi {
public:
    // Bounds each request from sending to the last byte of the answer.
    static constexpr Duration defaultRequestTimeout = std::chrono::seconds(12);

    BridgeApiClient(QString baseUrl, QString token, std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                    Duration requestTimeout = defaultRequestTimeout);
    // Closes the client; requests still in flight fail.
    ~BridgeApiClient() override;

    BridgeApiClient(const BridgeApiClient &) = delete;
    BridgeApiClient &operator=(const BridgeApiClient &) = delete;

    // Scheme and host of the server, possibly a path, no trailing slash.
    QString baseUrl() const;
    QString token() const override;
    std::optional<PollPolicy> poll() const override;

    QCoro::Task<BridgeSession> session() override;
    QCoro::Task<QList<BridgePrinter>> printers() override;
    QCoro::Task<QList<PulledJob>> pull(QList<qint64> reachablePrinterIds) override;
    QCoro::Task<> ackJob(qint64 jobId, bool success, std::optional<QString> error = std::nullopt,
                         bool unreachable = false) override;
    QCoro::Task<> revoke() override;
    // Aborts requests in flight and releases the connections; every later request fails too.
    void close() override;

    // Redeems a pairing code at `serverUrl` without any device token, on a client of its own.
    static QCoro::Task<PairingResult> redeem(QString code, QString deviceName, QString serverUrl,
                                             std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                                             Duration requestTimeout = defaultRequestTimeout);

private:
    struct State;
    struct Answer;

    static QCoro::Task<BridgeSession> _session(std::shared_ptr<State> state);
    static QCoro::Task<QList<BridgePrinter>> _printers(std::shared_ptr<State> state);
    static QCoro::Task<QList<PulledJob>> _pull(std::shared_ptr<State> state, QList<qint64> reachablePrinterIds);
    static QCoro::Task<> _ackJob(std::shared_ptr<State> state, qint64 jobId, bool success, std::optional<QString> error,
                                 bool unreachable);
    static QCoro::Task<> _revoke(std::shared_ptr<State> state);

    static QCoro::Task<nlohmann::json> _get(std::shared_ptr<State> state, QString path);
    static QCoro::Task<nlohmann::json> _post(std::shared_ptr<State> state, QString path, nlohmann::ordered_json body);
    static QCoro::Task<nlohmann::json> _request(std::shared_ptr<State> state, QByteArray method, QString path,
                                                QByteArray body);
    static QCoro::Task<Answer> _send(QNetworkAccessManager &httpClient, QNetworkRequest request, QByteArray method,
                                     QByteArray body, Scheduler &scheduler, Duration timeout);

    static QUrl _uri(const QString &text);
    static QNetworkRequest _headers(const QUrl &url, const QString *token);
    static nlohmann::json _decode(const QByteArray &body);
    static nlohmann::json _handle(const Answer &answer);
    static void _readPollPolicy(State &state, const nlohmann::json &answer);

    std::shared_ptr<State> state_;
};
