/*
 * Takes each HTTP request through a fixed series of gates before it reaches a route: an active
 * outage, the lookup of an injected fault, the check on who may make admin calls, then the fault's
 * drop, silence or delay. What passes is answered by _answer, which sends the fault's canned
 * answer or lets _route call the bridge or admin handlers. All of it works on the one
 * DevServerState the server owns. A delayed request is finished later from a timer, so it relies
 * on copies of the request and a guarded socket pointer.
 */
#include "dev_server.h"

#include "admin_routes.h"
#include "bridge_routes.h"
#include "outage.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QTcpSocket>

namespace {

// The enum key is spelled like "Get", while the routes compare with "GET", hence the upper case.
QByteArray methodText(QHttpServerRequest::Method method)
{
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

HttpCall callFrom(const QHttpServerRequest &request)
{
    return {methodText(request.method()), request.url().path(), request.headers(), request.body()};
}

} // namespace

bool adminAllowedFrom(const QHostAddress &peer, bool allowRemote)
{
    if (allowRemote)
        return true;
    bool isV4 = false;
    const QHostAddress v4(peer.toIPv4Address(&isV4));
    return peer.isLoopback() || (isV4 && v4.isLoopback());
}

DevServer::DevServer(const DevServerOptions &options, QObject *parent)
    : QAbstractHttpServer(parent), state_(options), allowRemoteAdmin_(options.allowRemoteAdmin),
      tls_(options.tls.has_value())
{
    // TLS has to be set up before start() calls listen(), which decides by it what kind of
    // listener to open.
    if (options.tls)
        sslSetup(options.tls->serverConfiguration());
}

DevServer::~DevServer() = default;

bool DevServer::start(const QHostAddress &address, quint16 port)
{
    // Keeps the port actually bound, not the one asked for, so url() is right after a start with
    // port 0. A result of 0 means listening failed.
    port_ = listen(address, port);
    address_ = address;
    return port_ != 0;
}

QUrl DevServer::url() const
{
    QUrl url;
    url.setScheme(tls_ ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(address_.toString());
    url.setPort(port_);
    return url;
}

bool DevServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Drops the handles of timers that have already fired; without this the list would grow with
    // each delayed answer.
    delayed_.remove_if([](const TimerHandle &timer) { return !timer->isActive(); });
    // The request object is reused for the connection's next request, so everything needed later is
    // copied out now.
    const HttpCall call = callFrom(request);
    Q_EMIT requestArrived(QString::fromLatin1(call.method), call.path);
    // The whole server away (an injected outage) comes before any fault of a single path.
    if (state_.outage.isActive() && call.path.startsWith(QLatin1String("/api/bridge/"))) {
        const HttpAnswer answer = outageAnswer();
        state_.log(
            QStringLiteral("%1 %2 %3 (outage)").arg(QString::fromLatin1(call.method), call.path).arg(answer.status));
        makeResponder(request, socket)
            .write(answer.body, {{"Content-Type", answer.contentType}},
                   QHttpServerResponder::StatusCode(answer.status));
        return true;
    }

    // Faults stand in front of the bridge API only, so the admin side can always lift them again.
    std::optional<Fault> fault;
    // Taken on arrival, which uses up one of the fault's "times" even if the answer is delayed or
    // never sent. Requests answered by the outage above don't get this far and use up none.
    if (!call.path.startsWith(QLatin1String("/admin/")))
        fault = state_.faults.take(call.path, state_.scheduler().now());
    // Becomes null when the socket is deleted, which lets _answer notice a connection that went
    // away during a delay.
    QPointer<QTcpSocket> guard(socket);
    if (call.path.startsWith(QLatin1String("/admin/")) && !adminAllowedFrom(socket->peerAddress(), allowRemoteAdmin_)) {
        state_.log(QStringLiteral("%1 %2 refused: admin calls from %3 are not allowed")
                       .arg(QString::fromLatin1(call.method), call.path, socket->peerAddress().toString()));
        makeResponder(request, socket)
            .write(QByteArray(R"({"message":"Admin calls are only taken from this computer."})"), "application/json",
                   QHttpServerResponder::StatusCode::Forbidden);
        return true;
    }
    const QString requestLine = QStringLiteral("%1 %2").arg(QString::fromLatin1(call.method), call.path);
    // The order decides when a fault asks for several things: drop wins over silent, and both win
    // over a delay or status, so a fault with "drop" and "delay_ms" closes the connection at once.
    if (fault && fault->drop) {
        state_.log(requestLine + QStringLiteral(" dropped (injected fault)"));
        socket->disconnectFromHost();
        return true;
    }
    if (fault && fault->silent) {
        state_.log(requestLine + QStringLiteral(" left unanswered (injected fault)"));
        // Returning true claims the request as handled; with false, the server would go on to
        // missingHandler and a reply would be sent after all.
        return true;
    }
    // Shared between this call and the timer's callback, since the responder must outlive this
    // function when the answer is delayed.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    if (fault && fault->delay > Duration(0)) {
        delayed_.push_back(state_.scheduler().singleShot(
            fault->delay, [this, responder, guard, call, fault] { _answer(*responder, guard, call, fault); }));
        return true;
    }
    _answer(*responder, guard, call, fault);
    return true;
}

void DevServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket)
        .write(QByteArray(R"({"message":"Not found."})"), "application/json",
               QHttpServerResponder::StatusCode::NotFound);
}

void DevServer::_answer(QHttpServerResponder &responder, const QPointer<QTcpSocket> &socket, const HttpCall &call,
                        const std::optional<Fault> &fault)
{
    // A client that gave up while the answer was held back has taken its connection with it.
    if (!socket || !socket->isOpen())
        return;
    HttpAnswer answer;
    // With an injected status the route isn't run at all, so the state stays as it was: an
    // acknowledgement answered this way leaves its job claimed. A fault that only delays does run
    // the route, after the wait and on the state of that moment.
    if (fault && fault->status) {
        answer = HttpAnswer{*fault->status, fault->contentType, fault->body, std::nullopt};
    } else {
        answer = _route(call);
    }
    QString line = QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(call.method), call.path).arg(answer.status);
    if (answer.deviceId)
        line += QStringLiteral(" (device %1)").arg(*answer.deviceId);
    if (fault && fault->status)
        line += QStringLiteral(" (injected fault)");
    state_.log(line);
    responder.write(answer.body, {{"Content-Type", answer.contentType}},
                    QHttpServerResponder::StatusCode(answer.status));
}

// Turns what the handlers throw into answers: an HttpError keeps its own status, and a JSON
// library error becomes a 422. Handlers can therefore give up at any depth without building an
// answer.
HttpAnswer DevServer::_route(const HttpCall &call)
{
    try {
        if (call.path.startsWith(QLatin1String("/api/bridge/")))
            return handleBridgeCall(state_, call);
        if (call.path.startsWith(QLatin1String("/admin/")))
            return handleAdminCall(state_, call);
        return messageAnswer(404, QStringLiteral("Not found."));
    } catch (const HttpError &error) {
        return messageAnswer(error.status, error.message);
    } catch (const nlohmann::json::exception &error) {
        return messageAnswer(422, QString::fromUtf8(error.what()));
    }
}
