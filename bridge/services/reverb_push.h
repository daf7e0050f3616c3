#pragma once

#include "bridge/core/completion.h"
#include "bridge/core/scheduler.h"
#include "bridge/services/push_client.h"
#include "bridge/services/push_socket.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QSet>

#include <chrono>
#include <optional>

// The live connection to the server's realtime service (Pusher Channels protocol 7): subscribes to the
// configured channels, authorising private ones over HTTP, keeps the socket alive with pings, reports
// when all channels are confirmed and when that is lost, and reconnects with a growing back-off until
// told to stop. Always held by std::shared_ptr; everything runs on the event loop.
class ReverbPush final : public PushClient, public std::enable_shared_from_this<ReverbPush> {
public:
    // What the authorisation endpoint answered.
    struct AuthAnswer {
        int status = 0;
        QByteArray body;
    };
    // Sends one authorisation request (a POST of `body`); throws when no answer arrives, and must give up
    // with TimeoutError after `limit`.
    using AuthClient = std::function<QCoro::Task<AuthAnswer>(QNetworkRequest request, QByteArray body, Duration limit)>;

    static constexpr Duration handshakeTimeout = std::chrono::seconds(15);
    static constexpr Duration authTimeout = std::chrono::seconds(12);
    static constexpr Duration closeTimeout = std::chrono::seconds(1);
    static constexpr Duration pingInterval = std::chrono::seconds(30);
    static constexpr Duration deadSocketSilence = std::chrono::seconds(75);
    static constexpr Duration reconnectDelayMin = std::chrono::seconds(5);
    static constexpr Duration reconnectDelayMax = std::chrono::seconds(120);
    // Frames nested deeper than this are dropped before anything copies or writes them (both recurse).
    static constexpr int maxFrameDepth = 64;

    // Without a socket factory the connection is a WebSocket; without an auth client the requests go
    // through an HTTP client of this object's own.
    explicit ReverbPush(std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                        PushSocketFactory socketFactory = {}, AuthClient authClient = {});
    ~ReverbPush() override;
    ReverbPush(const ReverbPush &) = delete;
    ReverbPush &operator=(const ReverbPush &) = delete;

    // True when every channel was confirmed within 15 s of opening the socket. `onEvent` receives each
    // notice's payload object as compact JSON text.
    QCoro::Task<bool> connect(QString token, RealtimeConfig realtime, ConnectionChange onConnectionChange,
                              EventHandler onEvent) override;
    QCoro::Task<> disconnect() override;

    // "ws(s)://host:port/app/key?protocol=7&client=quillbeam-bridge&version=1.0.0".
    static QString connectionUrl(const RealtimeConfig &config);
    // The payload of a received frame: its "data" object, or the object that "data" text holds, else {}.
    static nlohmann::ordered_json payloadOf(const nlohmann::ordered_json &frame);

private:
    // The authorisation requests over an HTTP client of their own, bounded on `scheduler`.
    static AuthClient _networkAuthClient(std::shared_ptr<Scheduler> scheduler);
    static QCoro::Task<std::shared_ptr<PushSocket>> _defaultSocketFactory(QString url);

    QCoro::Task<bool> _open();
    void _listen(const std::shared_ptr<PushSocket> &opened);
    void _onMessage(const PushFrame &frame);
    void _onConnectionEstablished(const nlohmann::ordered_json &payload);
    void _onSubscriptionSucceeded(const QString &channel);
    void _onNotice(const QString &event, const std::optional<QString> &channel, const nlohmann::ordered_json &payload);
    std::optional<RealtimePurpose> _purposeForEvent(const QString &event, const std::optional<QString> &channel) const;
    QCoro::Task<> _subscribeAll();
    QCoro::Task<std::optional<QString>> _authorize(QString endpoint, QString socketIdText, QString channelName);
    void _promoteIfFullySubscribed();
    void _markDisconnected();
    void _scheduleReconnect();
    QCoro::Task<> _reconnect();
    // Pings every `every` (the shorter of our own interval and the server's activity time-out).
    void _startHeartbeat(Duration every = pingInterval);
    void _onHeartbeat();
    void _forceReconnect();
    void _failConnection(const QString &reason);
    void _send(const QString &event, nlohmann::ordered_json data);
    void _dropSocket(const QString &closeErrorPrefix);
    void _notifyConnectionChange(bool up);

    std::shared_ptr<Scheduler> scheduler;
    PushSocketFactory socketFactory;
    AuthClient authClient;
    std::shared_ptr<PushSocket> socket;
    std::optional<PushSubscription> subscription;
    TimerHandle heartbeatTimer;
    TimerHandle reconnectTimer;
    std::optional<RealtimeConfig> config;
    std::optional<QString> bridgeToken;
    EventHandler onEvent;
    ConnectionChange onConnectionChange;
    QSet<QString> subscribedChannels;
    std::optional<QString> socketId;
    bool connected = false;
    bool stopped = false;
    std::shared_ptr<CompletionState<bool>> handshake;
    std::optional<Instant> lastFrameAt;
    int reconnectAttempts = 0;
};

// Makes a new `ReverbPush` on `scheduler` for every (re)connection of the runtime.
PushFactory makeReverbPushFactory(std::shared_ptr<Scheduler> scheduler);
