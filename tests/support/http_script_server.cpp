#include "http_script_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslServer>
#include <QTimer>

struct HttpScriptServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool answered = false;
};

QByteArray HttpRecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool HttpRecordedRequest::hasHeader(const QByteArray &name) const
{
    return !header(name).isNull();
}

HttpScriptedAnswer HttpScriptedAnswer::json(int status, QByteArray body)
{
    HttpScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

HttpScriptedAnswer HttpScriptedAnswer::text(int status, QByteArray contentType, QByteArray body)
{
    HttpScriptedAnswer answer = json(status, std::move(body));
    answer.contentType = std::move(contentType);
    return answer;
}

HttpScriptedAnswer HttpScriptedAnswer::of(Kind kind, QByteArray body)
{
    HttpScriptedAnswer answer;
    answer.kind = kind;
    answer.body = std::move(body);
    return answer;
}

HttpScriptServer::HttpScriptServer(QTcpServer *server) : server_(server ? server : new QTcpServer)
{
    server_->setParent(this);
    answerAlways(HttpScriptedAnswer::json(200, "{}"));
    // QSslServer hands out sockets once their handshake is done; a plain server right away.
    connect(server_, &QTcpServer::pendingConnectionAvailable, this, &HttpScriptServer::accept);
    server_->listen(QHostAddress::LocalHost, 0);
}

HttpScriptServer::~HttpScriptServer()
{
    for (auto &connection : connections_) {
        if (connection->socket)
            connection->socket->abort();
    }
}

QString HttpScriptServer::baseUrl() const
{
    const bool tls = qobject_cast<QSslServer *>(server_) != nullptr;
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(server_->serverPort());
}

void HttpScriptServer::answerAlways(const HttpScriptedAnswer &answer)
{
    script_ = [answer](const HttpRecordedRequest &) { return answer; };
}

bool HttpScriptServer::waitForRequests(int count)
{
    return spinUntil([&] { return requests_.size() >= count; });
}

int HttpScriptServer::openConnections() const
{
    int open = 0;
    for (const auto &connection : connections_) {
        if (connection->socket && connection->socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

bool HttpScriptServer::waitForAllClosed()
{
    return spinUntil([&] { return openConnections() == 0; });
}

void HttpScriptServer::release(int heldIndex, const HttpScriptedAnswer &answer)
{
    QPointer<QTcpSocket> socket = held_.takeAt(heldIndex);
    if (socket)
        respond(*socket, answer);
}

void HttpScriptServer::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        Connection *raw = connection.get();
        connections_.push_back(std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { readFrom(*raw); });
        if (socket->bytesAvailable() > 0)
            readFrom(*raw);
    }
}

void HttpScriptServer::readFrom(Connection &connection)
{
    if (!connection.socket || connection.answered)
        return;
    connection.buffer += connection.socket->readAll();
    const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    HttpRecordedRequest request;
    const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    const qsizetype bodyStart = headEnd + 4;
    if (connection.buffer.size() - bodyStart < contentLength)
        return;
    request.body = connection.buffer.mid(bodyStart, contentLength);
    connection.answered = true;
    requests_.append(request);

    const HttpScriptedAnswer answer = script_(request);
    if (answer.kind == HttpScriptedAnswer::Kind::hold) {
        held_.append(connection.socket);
        return;
    }
    respond(*connection.socket, answer);
}

void HttpScriptServer::respond(QTcpSocket &socket, const HttpScriptedAnswer &answer)
{
    using Kind = HttpScriptedAnswer::Kind;
    switch (answer.kind) {
    case Kind::hold:
        held_.append(&socket);
        return;
    case Kind::silent:
        return;
    case Kind::hangUp:
        socket.disconnectFromHost();
        return;
    case Kind::raw:
        socket.write(answer.body);
        socket.disconnectFromHost();
        return;
    case Kind::complete:
    case Kind::headersThenStall:
        break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
    if (!answer.contentType.isEmpty())
        head += "Content-Type: " + answer.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (answer.kind == Kind::headersThenStall) {
        socket.write(head + answer.body.left(answer.body.size() / 2));
        return;
    }
    socket.write(head + answer.body);
    socket.disconnectFromHost();
}
