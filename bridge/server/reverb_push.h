#pragma once

#include "bridge/core/completion.h"
#include "bridge/core/jitter.h"
#include "bridge/core/scheduler.h"
#include "bridge/server/push_client.h"
#include "bridge/server/push_socket.h"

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
    // Proxies and load balancers commonly cut a WebSocket that stayed silent for 30 s or more.
    static constexpr Duration pingInterval = std::chrono::seconds(25);
    static constexpr Duration deadSocketSilence = std::chrono::seconds(75);
    // The back-off's ceilings double from `reconnectDelayMin` to `reconnectDelayMax`; each delay is drawn
    // between `reconnectDelayFloor` and the ceiling, so bridges that lost the server together come back apart.
    static constexpr Duration reconnectDelayMin = std::chrono::seconds(5);
    static constexpr Duration reconnectDelayMax = std::chrono::seconds(120);
    static constexpr Duration reconnectDelayFloor = std::chrono::seconds(1);
    // A connection that had been confirmed this long and then closed cleanly was most likely cut by a proxy
    // for idling, not by a server in trouble: it is opened again at once, after a short random pause.
    static constexpr Duration quickReconnectAfterUp = std::chrono::seconds(10);
    static constexpr Duration quickReconnectFloor = std::chrono::milliseconds(50);
    static constexpr Duration quickReconnectCeiling = std::chrono::milliseconds(600);
    // Frames nested deeper than this are dropped before anything copies or writes them (both recurse).
    static constexpr int maxFrameDepth = 64;

    // Without a socket factory the connection is a WebSocket; without an auth client the requests go
    // through an HTTP client of this object's own; without a random source the system's draws the
    // reconnect delays.
    explicit ReverbPush(std::shared_ptr<Scheduler> scheduler = Scheduler::system(),
                        PushSocketFactory socketFactory = {}, AuthClient authClient = {},
                        std::shared_ptr<RandomSource> random = {});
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
    // `quick`: a healthy connection was cut cleanly; come back within a second.
    void _scheduleReconnect(bool quick = false);
    QCoro::Task<> _reconnect();
    // Pings every `every` (the shorter of our own 25 s and the server's activity time-out).
    void _startHeartbeat(Duration every = pingInterval);
    void _onHeartbeat();
    void _forceReconnect();
    void _failConnection(const QString &reason);
    void _send(const QString &event, nlohmann::ordered_json data);
    void _dropSocket(const QString &closeErrorPrefix);
    void _notifyConnectionChange(bool up);

    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<RandomSource> random;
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
    // When the current connection was confirmed; absent while it is not.
    std::optional<Instant> connectedAt;
    int reconnectAttempts = 0;
};

// Makes a new `ReverbPush` on `scheduler` for every (re)connection of the runtime.
PushFactory makeReverbPushFactory(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random = {});
