#include "realtime_service.h"
#include "std_text.h"

#include "dev_server.h"
#include "pusher_signature.h"

#include "bridge/models/json_read.h"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <array>

using ordered_json = nlohmann::ordered_json;

namespace {

// Error codes of the protocol: 4000-4099 mean "do not reconnect unchanged".
constexpr int kApplicationDoesNotExist = 4001;
constexpr int kPathNotFound = 4005;
constexpr int kUnsupportedProtocolVersion = 4007;
constexpr int kNoProtocolVersion = 4008;
constexpr int kUnauthorized = 4009;
// Codes from 4200 to 4299 tell a client that it may reconnect at once.
constexpr int kPongNotReceived = 4201;
// No real client frame nests deeper; copying a value recurses once per level.
constexpr int kMaxFrameDepth = 64;

// The upper bound is exclusive, so each half lies between 1 and 999999999 and the result has the
// form that isSocketId() asks for.
QString newSocketId()
{
    QRandomGenerator *random = QRandomGenerator::system();
    return QStringLiteral("%1.%2").arg(random->bounded(1, 1000000000)).arg(random->bounded(1, 1000000000));
}

// Five 32-bit words make 20 random bytes, written as 40 hex digits.
QByteArray randomSecret()
{
    std::array<quint32, 5> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.data()), qsizetype(sizeof(words))).toHex();
}

// The protocol's close codes (4000-4999) lie outside the values Qt's enumeration names; Qt itself keeps
// codes it receives from peers in the same type, and puts the number on the wire as it is.
QWebSocketProtocol::CloseCode closeCode(int code)
{
    return static_cast<QWebSocketProtocol::CloseCode>(code);
}

} // namespace

// What the service knows about one socket. It is held through a unique_ptr so that its address
// stays the same while the list grows or shrinks, because the message handler set up in _accept()
// keeps a reference to it.
struct RealtimeService::Connection {
    QWebSocket *socket = nullptr;
    // Empty until the connection is established; _onText() ignores the frames of a socket without
    // an id.
    QString socketId;
    // Full names as the client sent them, "private-" included, each at most once.
    QStringList channels;
    // The pending check on this socket: the activity timeout at first, the wait for a pong after a
    // ping.
    TimerHandle activity;
    // Tells _onInactive() which of the two waits has run out; _armActivity() clears it.
    bool pinged = false;
};

RealtimeService::RealtimeService(DevServer &server, RealtimeOptions options, QObject *parent)
    : QObject(parent), server_(server), options_(std::move(options))
{
    if (options_.secret.isEmpty())
        options_.secret = randomSecret();
    DevServerState &state = server_.state();
    state.realtime = this;
    state.realtimeFor = [this](const DeviceRecord &device) -> std::optional<ordered_json> {
        if (hidden_ || !listener_)
            return std::nullopt;
        return configFor(device);
    };
    connect(&state, &DevServerState::jobQueued, this, [this](int jobId) { _announceJob(jobId); });
    connect(&state.outage, &Outage::changed, this, &RealtimeService::_onOutage);
}

RealtimeService::~RealtimeService()
{
    DevServerState &state = server_.state();
    // Clears the entries only while they still belong to this object, so that a service registered
    // later keeps its own.
    if (state.realtime == this) {
        state.realtime = nullptr;
        state.realtimeFor = nullptr;
    }
    for (const auto &connection : connections_) {
        // Has to come before abort(), which emits disconnected: _forget() would then erase from
        // connections_ while this loop walks it.
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection->socket;
    }
}

bool RealtimeService::start(const QHostAddress &address, quint16 port)
{
    auto listener = std::make_unique<QWebSocketServer>(QStringLiteral("quillbeam-devserver"),
                                                       options_.tls ? QWebSocketServer::SecureMode
                                                                    : QWebSocketServer::NonSecureMode);
    if (options_.tls)
        listener->setSslConfiguration(options_.tls->serverConfiguration());
    if (!listener->listen(address, port))
        return false;
    connect(listener.get(), &QWebSocketServer::newConnection, this, &RealtimeService::_accept);
    listener_ = std::move(listener);
    address_ = address;
    port_ = listener_->serverPort();
    return true;
}

QUrl RealtimeService::url() const
{
    QUrl url;
    if (!listener_)
        return url;
    url.setScheme(options_.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(address_.toString());
    url.setPort(port_);
    return url;
}

// The bare name, "bridge.7" for device 7. Frames and signatures use "private-bridge.7";
// authorize() and _announceJob() add the prefix, while configFor() sends the bare name with
// "private" set to true.
QString RealtimeService::channelName(int deviceId)
{
    return QStringLiteral("bridge.%1").arg(deviceId);
}

ordered_json RealtimeService::configFor(const DeviceRecord &device) const
{
    const QUrl authEndpoint = server_.url().resolved(QUrl(QString::fromLatin1(kAuthPath)));
    // The client chooses wss for "https" or "wss", so a front's own scheme is passed on as it is.
    const QString advertisedScheme = !options_.advertised.isEmpty()
                                         ? options_.advertised.scheme()
                                         : (options_.tls ? QStringLiteral("https") : QStringLiteral("http"));
    return {
        {"key", text(options_.key)},
        {"host", text(options_.advertised.isEmpty() ? url().host() : options_.advertised.host())},
        {"port", options_.advertised.isEmpty() ? url().port() : options_.advertised.port(url().port())},
        {"scheme", text(advertisedScheme)},
        {"auth_endpoint", text(authEndpoint_.isEmpty() ? authEndpoint.toString() : authEndpoint_)},
        {"channels",
         {{{"purpose", "print"}, {"name", text(channelName(device.id))}, {"event", kPrintEvent}, {"private", true}}}}};
}

QString RealtimeService::authFor(const QString &socketId, const QString &channelName) const
{
    return pusher_signature::auth(options_.key, options_.secret, socketId, channelName);
}

// The injected refusal comes first and so hides the other answers. Then a malformed socket id
// gives 422 and a foreign channel 403: device 7 gets a signature for "private-bridge.7" and for
// nothing else.
HttpAnswer RealtimeService::authorize(const DeviceRecord &device, const QString &socketId,
                                      const QString &channelName) const
{
    if (refuseAuthorisation_)
        return messageAnswer(403, QStringLiteral("Channel authorisation is refused (injected fault)."));
    if (!pusher_signature::isSocketId(socketId))
        return messageAnswer(422, QStringLiteral("\"socket_id\" must look like \"123.456\"."));
    // A device may listen to its own channel only.
    if (channelName != QLatin1String("private-") + RealtimeService::channelName(device.id))
        return messageAnswer(403, QStringLiteral("This device may not subscribe to that channel."));
    return jsonAnswer(200, {{"auth", text(authFor(socketId, channelName))}});
}

// Channel names are compared in full, prefix included. The result counts sockets, not devices, and
// is 0 during silence or when nobody has subscribed.
int RealtimeService::publish(const QString &channel, const QString &event, const QString &data)
{
    if (silent_)
        return 0;
    int delivered = 0;
    const ordered_json frame = {{"event", text(event)}, {"channel", text(channel)}, {"data", text(data)}};
    for (const auto &connection : connections_) {
        if (connection->channels.contains(channel)) {
            _send(*connection, frame);
            ++delivered;
        }
    }
    return delivered;
}

std::vector<RealtimeConnection> RealtimeService::connections() const
{
    std::vector<RealtimeConnection> list;
    for (const auto &connection : connections_)
        list.push_back({connection->socketId, connection->channels});
    return list;
}

void RealtimeService::_onOutage(bool active)
{
    if (!listener_)
        return;
    if (active) {
        // New connections are refused outright, as by a server that is not there.
        listener_->close();
        dropAll();
        return;
    }
    if (!listener_->listen(address_, port_))
        server_.state().log(QStringLiteral("Realtime: could not listen again on port %1 after the outage").arg(port_));
}

int RealtimeService::dropAll()
{
    // Taken before the sockets are aborted, since each one leaves connections_ as it goes.
    const int count = int(connections_.size());
    // Aborting emits disconnected, which forgets the socket; work on a copy of the list.
    std::vector<QWebSocket *> sockets;
    for (const auto &connection : connections_)
        sockets.push_back(connection->socket);
    for (QWebSocket *socket : sockets)
        socket->abort();
    server_.state().log(QStringLiteral("Realtime: dropped %1 socket(s) (injected fault)").arg(count));
    return count;
}

// Sends the error to every socket first and closes them in a second pass over copied pointers, so
// that a socket leaving connections_ cannot disturb the walk through that list.
int RealtimeService::sendError(std::optional<int> code, const QString &message, bool close)
{
    std::vector<QWebSocket *> sockets;
    for (const auto &connection : connections_) {
        _sendError(*connection, code, message);
        sockets.push_back(connection->socket);
    }
    if (close) {
        // 4200 stands in when the caller gave no code; the admin route asks for one whenever it
        // closes.
        for (QWebSocket *socket : sockets)
            socket->close(closeCode(code.value_or(4200)), message);
    }
    server_.state().log(
        QStringLiteral("Realtime: sent pusher:error to %1 socket(s) (injected fault)").arg(sockets.size()));
    return int(sockets.size());
}

void RealtimeService::_accept()
{
    // One signal may stand for several waiting sockets, so the queue is emptied each time.
    while (listener_->hasPendingConnections()) {
        QWebSocket *socket = listener_->nextPendingConnection();
        // Taken over from the listener, which would otherwise delete the socket together with
        // itself.
        socket->setParent(this);
        // Listed before the checks below, so a refused socket is also cleaned up by _forget() once
        // it disconnects.
        connections_.push_back(std::make_unique<Connection>(Connection{socket, {}, {}, {}, false}));
        Connection &connection = *connections_.back();
        // The captured reference holds until _forget() erases the entry, and _forget() cuts this
        // handler off first.
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, &connection](const QString &message) { _onText(connection, message); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { _forget(socket); });

        // The application is told by the path, the protocol version by the query.
        const QUrl url = socket->requestUrl();
        const QString path = url.path();
        const QString protocol = QUrlQuery(url).queryItemValue(QStringLiteral("protocol"));
        bool versionOk = false;
        const int version = protocol.toInt(&versionOk);
        // The first failed check decides the code. With the right key, "?protocol=7" is accepted,
        // "?protocol=8" and "?protocol=abc" give 4007, and no protocol at all gives 4008.
        std::optional<std::pair<int, QString>> refusal;
        if (!path.startsWith(QLatin1String("/app/")))
            refusal = {kPathNotFound, QStringLiteral("Path not found")};
        else if (path.mid(5) != options_.key)
            refusal = {kApplicationDoesNotExist, QStringLiteral("Application does not exist")};
        else if (protocol.isEmpty())
            refusal = {kNoProtocolVersion, QStringLiteral("No protocol version supplied")};
        else if (!versionOk || version < 5 || version > 7)
            refusal = {kUnsupportedProtocolVersion, QStringLiteral("Unsupported protocol version")};
        if (refusal) {
            server_.state().log(QStringLiteral("Realtime: refused %1 (%2)").arg(path, refusal->second));
            // The frame goes out before the close, since nothing can be sent afterwards; the close
            // repeats the code and the text.
            _sendError(connection, refusal->first, refusal->second);
            socket->close(closeCode(refusal->first), refusal->second);
            continue;
        }
        // The socket stays open without an id. It is not established later either, even when the
        // silence ends, so the client has to connect again.
        if (silent_) {
            server_.state().log(QStringLiteral("Realtime: socket opened while silent; not established"));
            continue;
        }
        connection.socketId = newSocketId();
        const ordered_json established = {{"socket_id", text(connection.socketId)},
                                          {"activity_timeout", activityTimeout_.count()}};
        // The protocol sends this frame's data as JSON text, not as a nested object.
        _send(connection, {{"event", "pusher:connection_established"}, {"data", established.dump()}});
        server_.state().log(QStringLiteral("Realtime: socket %1 established").arg(connection.socketId));
        _armActivity(connection);
        // Emitted last, when the id is set, the greeting has been sent and the timer is running.
        Q_EMIT connectionEstablished(connection.socketId);
    }
}

void RealtimeService::_onText(Connection &connection, const QString &message)
{
    // Comes before every filter, so listeners also see frames that are then ignored; for a socket
    // that was not established the id is empty.
    Q_EMIT frameReceived(connection.socketId, message);
    if (silent_ || connection.socketId.isEmpty())
        return;
    // Any frame shows the client is alive.
    _armActivity(connection);
    // Parsing with exceptions turned off gives a discarded value for bad JSON, which the next line
    // catches.
    const nlohmann::json frame = nlohmann::json::parse(message.toStdString(), nullptr, false);
    if (frame.is_discarded() || !frame.is_object() || !frame.contains("event") || !frame["event"].is_string()) {
        server_.state().log(QStringLiteral("Realtime: ignored a frame that is not a protocol message"));
        return;
    }
    // Has to stand before the value() call below, which copies the frame's data.
    if (jsonNestedDeeperThan(frame, kMaxFrameDepth)) {
        server_.state().log(QStringLiteral("Realtime: ignored a frame nested too deeply"));
        return;
    }
    const std::string event = frame["event"].get<std::string>();
    // Clients send "data" as an object; older ones sent it as JSON text.
    nlohmann::json data = frame.value("data", nlohmann::json::object());
    // Text that is not JSON leaves a discarded value. That is not an object, so a subscription is
    // answered with an error and an unsubscription does nothing.
    if (data.is_string())
        data = nlohmann::json::parse(data.get<std::string>(), nullptr, false);
    // A client's "pusher:pong" has no branch of its own: it ends in the log line below, but has
    // already done its work by restarting the activity timer above.
    if (event == "pusher:ping") {
        _send(connection, {{"event", "pusher:pong"}, {"data", "{}"}});
    } else if (event == "pusher:subscribe") {
        _subscribe(connection, data);
    } else if (event == "pusher:unsubscribe") {
        if (data.is_object() && data.contains("channel") && data["channel"].is_string())
            connection.channels.removeAll(QString::fromStdString(data["channel"].get<std::string>()));
    } else {
        server_.state().log(QStringLiteral("Realtime: ignored event %1").arg(QString::fromStdString(event)));
    }
}

// Presence channels are turned down, private ones need a valid signature, and all others are open
// to any established socket. A refusal leaves the socket open, so the client may try again.
void RealtimeService::_subscribe(Connection &connection, const nlohmann::json &data)
{
    if (!data.is_object() || !data.contains("channel") || !data["channel"].is_string()) {
        _sendError(connection, std::nullopt, QStringLiteral("A subscription must name a channel."));
        return;
    }
    const QString channel = QString::fromStdString(data["channel"].get<std::string>());
    if (channel.startsWith(QLatin1String("presence-"))) {
        _sendError(connection, std::nullopt, QStringLiteral("Presence channels are not offered here."));
        return;
    }
    if (channel.startsWith(QLatin1String("private-"))) {
        // A missing signature becomes an empty string, which cannot match, because the expected
        // text holds at least the colon and the digest.
        const QString auth = data.contains("auth") && data["auth"].is_string()
                                 ? QString::fromStdString(data["auth"].get<std::string>())
                                 : QString();
        if (!pusher_signature::verify(auth, options_.key, options_.secret, connection.socketId, channel)) {
            server_.state().log(
                QStringLiteral("Realtime: socket %1 refused %2 (invalid signature)").arg(connection.socketId, channel));
            _sendError(connection, kUnauthorized,
                       QStringLiteral("Invalid signature: expected HMAC SHA256 hex digest of %1:%2")
                           .arg(connection.socketId, channel));
            return;
        }
    }
    // Subscribing twice keeps one entry, so publish() sends each event once; the repeat is still
    // confirmed.
    if (!connection.channels.contains(channel))
        connection.channels.push_back(channel);
    _send(connection,
          {{"event", "pusher_internal:subscription_succeeded"}, {"channel", text(channel)}, {"data", "{}"}});
    server_.state().log(QStringLiteral("Realtime: socket %1 subscribed to %2").arg(connection.socketId, channel));
    Q_EMIT subscribed(connection.socketId, channel);
}

// Text frames leave through here, which makes this the one place where silence holds them back.
// Closing and aborting do not pass through it and still work then.
void RealtimeService::_send(Connection &connection, const ordered_json &frame)
{
    if (!silent_)
        connection.socket->sendTextMessage(QString::fromStdString(frame.dump()));
}

// Without a code the frame carries null, so the client always finds the field.
void RealtimeService::_sendError(Connection &connection, std::optional<int> code, const QString &message)
{
    _send(connection,
          {{"event", "pusher:error"},
           {"data", {{"code", code ? ordered_json(*code) : ordered_json(nullptr)}, {"message", text(message)}}}});
}

// Starts the wait afresh when a connection is established and on each frame handled after that.
// The timer keeps the socket's pointer, which _onInactive() looks up in the list before using it.
void RealtimeService::_armActivity(Connection &connection)
{
    connection.pinged = false;
    QWebSocket *socket = connection.socket;
    connection.activity =
        server_.state().scheduler().singleShot(activityTimeout_, [this, socket] { _onInactive(socket); });
}

// Runs up to twice for a quiet socket. The first time it sends a ping and waits for pongTimeout_,
// the second time it closes. With timeouts of 120 and 30 seconds, a socket quiet since second 0
// would be pinged at 120 and closed at 150; a frame handled in between starts the count again.
void RealtimeService::_onInactive(QWebSocket *socket)
{
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const auto &connection) { return connection->socket == socket; });
    if (found == connections_.end())
        return;
    Connection &connection = **found;
    if (connection.pinged) {
        server_.state().log(
            QStringLiteral("Realtime: socket %1 did not answer its ping; closing").arg(connection.socketId));
        socket->close(closeCode(kPongNotReceived), QStringLiteral("Pong reply not received"));
        return;
    }
    _send(connection, {{"event", "pusher:ping"}, {"data", "{}"}});
    connection.pinged = true;
    connection.activity = server_.state().scheduler().singleShot(pongTimeout_, [this, socket] { _onInactive(socket); });
}

void RealtimeService::_forget(QWebSocket *socket)
{
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const auto &connection) { return connection->socket == socket; });
    // The socket has already been taken off the list.
    if (found == connections_.end())
        return;
    socket->disconnect(this);
    // Deleted later because this runs inside the socket's own disconnected signal, where deleting
    // it at once would pull the object from under its caller.
    socket->deleteLater();
    connections_.erase(found);
}

// Each live device has a channel of its own, so the event is published once per device and the
// counts are added up. For job 12 the data is the text {"job_id":12}; a device without a
// subscribed socket adds nothing.
void RealtimeService::_announceJob(int jobId)
{
    const QString data = QString::fromStdString(ordered_json{{"job_id", jobId}}.dump());
    int delivered = 0;
    for (const int deviceId : server_.state().devices.liveIds())
        delivered += publish(QLatin1String("private-") + channelName(deviceId), QString::fromLatin1(kPrintEvent), data);
    server_.state().log(QStringLiteral("Realtime: job %1 announced to %2 socket(s)").arg(jobId).arg(delivered));
}
