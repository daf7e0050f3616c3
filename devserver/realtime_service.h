#pragma once

#include "device_registry.h"
#include "http_exchange.h"
#include "tls_identity.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

class DevServer;
class QWebSocket;
class QWebSocketServer;

struct RealtimeOptions {
    RealtimeOptions(QString appId_ = QStringLiteral("1"), QString key_ = QStringLiteral("quillbeam-dev-key"),
                    QByteArray secret_ = {})
        : appId(std::move(appId_)), key(std::move(key_)), secret(std::move(secret_))
    {}
    QString appId;
    QString key;
    // Signs private-channel subscriptions. Empty: a random secret for this run, which is never shown.
    QByteArray secret;
    // Serve wss with this identity; none: plain ws.
    std::optional<TlsIdentity> tls;
    // What sessions name as the service's scheme, host and port, when devices reach it through something
    // in front (a TLS proxy, a load balancer); empty: the service's own.
    QUrl advertised;
};

// One open socket as the admin view shows it.
struct RealtimeConnection {
    QString socketId; // empty until the connection was established
    QStringList channels;
};

// The business server's push service: the Pusher Channels protocol, version 7, over WebSocket at
// "/app/<key>" on a port of its own. It tells each paired device about queued jobs on the device's private
// channel, signs subscriptions through the bridge API, and can misbehave on request.
class RealtimeService : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kPrintEvent = "print.queued";
    static constexpr const char *kAuthPath = "/api/bridge/broadcasting/auth";

    // Plugs into the server: its sessions advertise this service, its queue announces jobs here.
    explicit RealtimeService(DevServer &server, RealtimeOptions options = {}, QObject *parent = nullptr);
    ~RealtimeService() override;

    // Starts listening; port 0 picks a free one. False when the address cannot be bound.
    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // "ws://127.0.0.1:40125" ("wss://…" when serving TLS).
    QUrl url() const;
    const QString &key() const { return options_.key; }
    const QString &appId() const { return options_.appId; }

    // "bridge.<deviceId>", the name without the "private-" prefix that the wire name carries.
    static QString channelName(int deviceId);
    // The "realtime" object of a device's session.
    nlohmann::ordered_json configFor(const DeviceRecord &device) const;
    // The answer of the authorisation endpoint: {"auth": "key:signature"} for the device's own channel.
    HttpAnswer authorize(const DeviceRecord &device, const QString &socketId, const QString &channelName) const;
    // The "auth" a subscription to this channel on this socket needs.
    QString authFor(const QString &socketId, const QString &channelName) const;

    // Sends an event to every socket subscribed to the channel (its wire name); returns how many got it.
    int publish(const QString &channel, const QString &event, const QString &data);
    std::vector<RealtimeConnection> connections() const;

    // Announced in connection_established: after this long without a frame from a client the service pings
    // it, and closes a socket that has not answered within `pongTimeout`. Applies to sockets opened later.
    void setActivityTimeout(std::chrono::seconds activityTimeout,
                            std::chrono::milliseconds pongTimeout = std::chrono::seconds(30))
    {
        activityTimeout_ = activityTimeout;
        pongTimeout_ = pongTimeout;
    }

    // Misbehaviour on request. Silent: no frame goes out (no connection_established, no pong, no event) and
    // frames that come in are ignored, while the sockets stay open.
    void setSilent(bool silent) { silent_ = silent; }
    bool isSilent() const { return silent_; }
    // The authorisation endpoint answers 403 to everyone.
    void setRefuseAuthorisation(bool refuse) { refuseAuthorisation_ = refuse; }
    bool refusesAuthorisation() const { return refuseAuthorisation_; }
    // Sessions name this authorisation endpoint instead of the server's own (empty: the server's own), as a
    // server that points devices elsewhere would.
    void setAuthEndpoint(QString endpoint) { authEndpoint_ = std::move(endpoint); }
    QString authEndpoint() const { return authEndpoint_; }
    // Sessions leave the "realtime" object out, so devices poll only.
    void setHidden(bool hidden) { hidden_ = hidden; }
    bool isHidden() const { return hidden_; }
    // Cuts every socket off without a closing handshake, as a lost network would; returns how many.
    int dropAll();
    // Sends pusher:error with this code (null when absent) and message to every socket, then closes them
    // with the code when `close` is set; returns how many got it.
    int sendError(std::optional<int> code, const QString &message, bool close);

Q_SIGNALS:
    // A socket got its connection_established frame.
    void connectionEstablished(const QString &socketId);
    void subscribed(const QString &socketId, const QString &channel);
    // Every text frame a client sent, also while silent.
    void frameReceived(const QString &socketId, const QString &text);

private:
    struct Connection;

    void _accept();
    void _onText(Connection &connection, const QString &message);
    void _subscribe(Connection &connection, const nlohmann::json &data);
    void _send(Connection &connection, const nlohmann::ordered_json &frame);
    void _sendError(Connection &connection, std::optional<int> code, const QString &message);
    void _forget(QWebSocket *socket);
    // Restarts the client's inactivity countdown; on expiry it pings, then closes if nothing came back.
    void _armActivity(Connection &connection);
    void _onInactive(QWebSocket *socket);
    void _announceJob(int jobId);
    // An outage of the whole server: the listener closes and every socket is cut, then it listens again.
    void _onOutage(bool active);

    DevServer &server_;
    RealtimeOptions options_;
    std::unique_ptr<QWebSocketServer> listener_;
    QHostAddress address_;
    quint16 port_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
    bool silent_ = false;
    bool refuseAuthorisation_ = false;
    bool hidden_ = false;
    QString authEndpoint_;
    std::chrono::seconds activityTimeout_{120};
    std::chrono::milliseconds pongTimeout_{30000};
};
