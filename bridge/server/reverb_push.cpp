// The connection's life: connect and disconnect, attempts with their time-out, losses, back-off, heartbeat.
#include "reverb_push.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/server/websocket_push_socket.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Hours, minutes, seconds and microseconds: "0:00:15.000000".
QString durationText(Duration duration)
{
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    const qint64 seconds = micros / 1000000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(seconds / 3600)
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

// Closes a socket this client has let go of. A close that fails or takes longer than the bound is written
// as `errorPrefix` + the error, and the connection is dropped instead so nothing stays open.
QCoro::Task<> closeSocket(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<PushSocket> socket, QString errorPrefix)
{
    std::exception_ptr error;
    try {
        co_await scheduler->withTimeout(socket->close(), ReverbPush::closeTimeout);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        co_return;
    debugPrint(errorPrefix + describeException(error));
    socket->abort();
}

} // namespace

ReverbPush::ReverbPush(std::shared_ptr<Scheduler> scheduler_, PushSocketFactory socketFactory_, AuthClient authClient_,
                       std::shared_ptr<RandomSource> random_)
    : scheduler(std::move(scheduler_)), random(random_ ? std::move(random_) : RandomSource::system()),
      socketFactory(std::move(socketFactory_)), authClient(std::move(authClient_))
{
    if (!socketFactory)
        socketFactory = &ReverbPush::_defaultSocketFactory;
    if (!authClient)
        authClient = _networkAuthClient(scheduler);
}

ReverbPush::~ReverbPush()
{
    if (subscription)
        subscription->cancel();
    if (socket)
        socket->abort();
}

QCoro::Task<std::shared_ptr<PushSocket>> ReverbPush::_defaultSocketFactory(QString url)
{
    return WebSocketPushSocket::open(std::move(url));
}

QString ReverbPush::connectionUrl(const RealtimeConfig &config)
{
    const bool secure = config.scheme == QStringLiteral("https") || config.scheme == QStringLiteral("wss");
    return (secure ? QStringLiteral("wss") : QStringLiteral("ws")) + QStringLiteral("://") + config.host +
           QLatin1Char(':') + QString::number(config.port) + QStringLiteral("/app/") + config.key +
           QStringLiteral("?protocol=7&client=quillbeam-bridge&version=1.0.0");
}

QCoro::Task<bool> ReverbPush::connect(QString token, RealtimeConfig realtime, ConnectionChange onConnectionChange_,
                                      EventHandler onEvent_)
{
    // Whoever holds this client may let go of it while a connection is being made.
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    if (!realtime.isUsable()) {
        // Refused before anything is touched: a connection this client already has stays as it is.
        debugPrint(QStringLiteral("ReverbPush.connect: unusable realtime config"));
        co_return false;
    }
    co_await disconnect();
    stopped = false;
    config = std::move(realtime);
    bridgeToken = std::move(token);
    onConnectionChange = std::move(onConnectionChange_);
    onEvent = std::move(onEvent_);
    co_return co_await _open();
}

QCoro::Task<> ReverbPush::disconnect()
{
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    stopped = true;
    reconnectAttempts = 0;
    reconnectTimer.reset();
    heartbeatTimer.reset();
    _markDisconnected();

    std::optional<PushSubscription> takenSubscription = std::exchange(subscription, std::nullopt);
    std::shared_ptr<PushSocket> takenSocket = std::exchange(socket, nullptr);
    onConnectionChange = {};
    onEvent = {};
    handshake.reset();
    lastFrameAt.reset();
    config.reset();
    bridgeToken.reset();

    if (takenSubscription)
        takenSubscription->cancel();
    if (takenSocket)
        co_await closeSocket(scheduler, std::move(takenSocket), QStringLiteral("ReverbPush disconnect close error: "));
}

QCoro::Task<bool> ReverbPush::_open()
{
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    if (!config)
        co_return false;
    const QString url = connectionUrl(*config);
    const auto attempt = std::make_shared<CompletionState<bool>>();
    // An attempt still waiting is over once a newer one starts.
    if (const auto previous = std::exchange(handshake, attempt))
        previous->succeed(false);

    std::shared_ptr<PushSocket> opened;
    std::exception_ptr failure;
    try {
        opened = co_await socketFactory(url);
        if (!opened)
            throw std::runtime_error("no socket was made");
    } catch (...) {
        failure = std::current_exception();
    }
    if (handshake != attempt) {
        // Disconnected or replaced while the socket was being made.
        if (opened)
            opened->abort();
        co_return false;
    }
    if (failure) {
        debugPrint(QStringLiteral("ReverbPush.connect failed: ") + describeException(failure));
        _markDisconnected();
        _scheduleReconnect();
        co_return false;
    }
    _listen(opened);

    try {
        co_return co_await scheduler->withTimeout(SharedPending<bool>(attempt), handshakeTimeout);
    } catch (const TimeoutError &) {
    }
    debugPrint(QStringLiteral("ReverbPush handshake timed out after ") + durationText(handshakeTimeout));
    // The attempt is abandoned, and so is its socket: frames arriving on it later would only confuse
    // the next attempt.
    if (subscription)
        subscription->cancel();
    subscription.reset();
    if (const std::shared_ptr<PushSocket> abandoned = std::exchange(socket, nullptr))
        abandoned->abort();
    _markDisconnected();
    _scheduleReconnect();
    co_return false;
}

void ReverbPush::_listen(const std::shared_ptr<PushSocket> &opened)
{
    if (subscription)
        subscription->cancel();
    // The previous attempt's socket has ended or been abandoned by now; make sure it is gone.
    if (socket && socket != opened)
        socket->abort();
    socket = opened;

    // The handlers compare against the socket they were made for, so a late delivery from a socket that
    // has been replaced is ignored.
    const PushSocket *own = opened.get();
    PushSocket::Listener listener;
    listener.onFrame = [this, own](const PushFrame &frame) {
        const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
        if (socket.get() == own)
            _onMessage(frame);
    };
    listener.onError = [this, own](const QString &error) {
        const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
        if (socket.get() != own)
            return;
        debugPrint(QStringLiteral("ReverbPush stream error: ") + error);
        _markDisconnected();
        _scheduleReconnect();
    };
    listener.onDone = [this, own] {
        const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
        if (socket.get() != own)
            return;
        debugPrint(QStringLiteral("ReverbPush socket closed"));
        // Taken before the loss is marked, which forgets it.
        const bool wasHealthy =
            connected && connectedAt && scheduler->elapsedSince(*connectedAt) >= quickReconnectAfterUp;
        _markDisconnected();
        if (!stopped)
            _scheduleReconnect(wasHealthy);
    };
    subscription = opened->listen(std::move(listener));
}

void ReverbPush::_markDisconnected()
{
    const bool wasConnected = connected;
    connected = false;
    connectedAt.reset();
    subscribedChannels.clear();
    socketId.reset();
    heartbeatTimer.reset();
    if (handshake && !handshake->isDone())
        handshake->succeed(false);
    if (wasConnected)
        _notifyConnectionChange(false);
}

void ReverbPush::_scheduleReconnect(bool quick)
{
    if (stopped || !config)
        return;
    reconnectTimer.reset();
    Duration delay;
    if (quick) {
        // Not counted as a failed attempt: if this one fails too, the back-off starts from its first step.
        delay = jitteredDelay(quickReconnectFloor, quickReconnectCeiling, *random);
    } else {
        const int exponent = std::clamp(reconnectAttempts, 0, 5);
        const Duration ceiling = std::clamp(reconnectDelayMin * (1 << exponent), reconnectDelayMin, reconnectDelayMax);
        delay = jitteredDelay(reconnectDelayFloor, ceiling, *random);
        ++reconnectAttempts;
    }
    // Seconds to three significant digits: "5", "0.35", "87.2".
    debugPrint(QStringLiteral("ReverbPush reconnect in %1s")
                   .arg(QString::number(static_cast<double>(delay.count()) / 1000.0, 'g', 3)));
    reconnectTimer = scheduler->preciseSingleShot(delay, [this] {
        if (stopped || connected)
            return;
        startUnawaited(_reconnect(), QStringLiteral("ReverbPush reconnect"));
    });
}

QCoro::Task<> ReverbPush::_reconnect()
{
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    debugPrint(QStringLiteral("ReverbPush reconnecting…"));
    if (co_await _open())
        reconnectAttempts = 0;
}

void ReverbPush::_startHeartbeat(Duration every)
{
    heartbeatTimer.reset();
    lastFrameAt = scheduler->monotonicNow();
    heartbeatTimer = scheduler->periodic(every, [this] { _onHeartbeat(); });
}

void ReverbPush::_onHeartbeat()
{
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    if (lastFrameAt && scheduler->elapsedSince(*lastFrameAt) > deadSocketSilence) {
        debugPrint(QStringLiteral("ReverbPush: no frame for 75s — treating socket as dead"));
        _forceReconnect();
        return;
    }
    _send(QStringLiteral("pusher:ping"), nlohmann::ordered_json::object());
}

void ReverbPush::_forceReconnect()
{
    _markDisconnected();
    _dropSocket(QStringLiteral("ReverbPush forceReconnect close error: "));
    _scheduleReconnect();
}

void ReverbPush::_failConnection(const QString &reason)
{
    debugPrint(QStringLiteral("ReverbPush failing connection: ") + reason);
    _forceReconnect();
}

void ReverbPush::_dropSocket(const QString &closeErrorPrefix)
{
    if (subscription)
        subscription->cancel();
    subscription.reset();
    if (std::shared_ptr<PushSocket> dropped = std::exchange(socket, nullptr))
        startUnawaited(closeSocket(scheduler, std::move(dropped), closeErrorPrefix),
                       QStringLiteral("ReverbPush close"));
}

void ReverbPush::_send(const QString &event, nlohmann::ordered_json data)
{
    if (!socket)
        return;
    nlohmann::ordered_json frame;
    frame["event"] = event.toStdString();
    frame["data"] = std::move(data);
    const std::string text = frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The frame itself is never written out: subscribe frames carry channel signatures.
    try {
        socket->send(QString::fromStdString(text));
    } catch (...) {
        debugPrint(QStringLiteral("ReverbPush send error: ") + describeException(std::current_exception()));
    }
}

void ReverbPush::_notifyConnectionChange(bool up)
{
    // A copy: the callback may disconnect this client, which forgets the callback.
    const ConnectionChange callback = onConnectionChange;
    if (!callback)
        return;
    try {
        callback(up);
    } catch (...) {
        debugPrint(QStringLiteral("ReverbPush connection handler threw: ") +
                   describeException(std::current_exception()));
    }
}

PushFactory makeReverbPushFactory(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random)
{
    return [scheduler = std::move(scheduler), random = std::move(random)] {
        return std::make_shared<ReverbPush>(scheduler, PushSocketFactory{}, ReverbPush::AuthClient{}, random);
    };
}
