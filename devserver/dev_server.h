#pragma once

#include "devserver_state.h"
#include "http_exchange.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QUrl>

#include <list>

class QHttpServerResponder;
class QTcpSocket;

// Whether an admin call from `peer` is served: from this computer always, from elsewhere only when the
// server was started to allow it.
bool adminAllowedFrom(const QHostAddress &peer, bool allowRemote);

// The reference business server on plain HTTP or over TLS: the bridge API under "/api/bridge/" and the back office's
// admin calls under "/admin/" on one listener, with faults injected per path in front of the bridge API.
class DevServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit DevServer(const DevServerOptions &options = {}, QObject *parent = nullptr);
    ~DevServer() override;

    // Starts listening; port 0 picks a free one. False when the address cannot be bound.
    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // Scheme, host and port, e.g. "http://127.0.0.1:40123" ("https://…" when serving TLS).
    QUrl url() const;
    DevServerState &state() { return state_; }

Q_SIGNALS:
    // A request came in, before any fault or delay is applied to it.
    void requestArrived(const QString &method, const QString &path);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    HttpAnswer _route(const HttpCall &call);
    void _answer(QHttpServerResponder &responder, const QPointer<QTcpSocket> &socket, const HttpCall &call,
                 const std::optional<Fault> &fault);

    DevServerState state_;
    bool allowRemoteAdmin_ = false;
    bool tls_ = false;
    QHostAddress address_;
    quint16 port_ = 0;
    // Timers of answers that are held back by a delay fault.
    std::list<TimerHandle> delayed_;
};
