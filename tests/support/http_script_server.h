#pragma once

#include "support/event_loop.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

// One request as the server received it. Header names are kept as sent.
struct HttpRecordedRequest {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header with this name (case-insensitive), or a null QByteArray.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// What the server does with a request.
struct HttpScriptedAnswer {
    enum class Kind {
        complete,         // status line, headers and the whole body
        raw,              // `body` sent as is, then the connection is closed
        hangUp,           // the connection is closed without a word
        silent,           // nothing is sent; the connection stays open
        headersThenStall, // headers announcing `body`, then only its first half
        hold,             // kept until the test answers it with HttpScriptServer::release
    };

    Kind kind = Kind::complete;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";

    static HttpScriptedAnswer json(int status, QByteArray body);
    static HttpScriptedAnswer text(int status, QByteArray contentType, QByteArray body);
    static HttpScriptedAnswer of(Kind kind, QByteArray body = {});
};

// A scripted HTTP/1.1 server on loopback for client tests: records every request and answers each one
// with what the script returns for it. One request per connection; answers close the connection.
class HttpScriptServer : public QObject {
public:
    using Script = std::function<HttpScriptedAnswer(const HttpRecordedRequest &)>;

    // Listens on 127.0.0.1, on a free port. Without a script every request gets 200 and "{}".
    explicit HttpScriptServer(QTcpServer *server = nullptr);
    ~HttpScriptServer() override;

    // "http://127.0.0.1:<port>" (or https when built on a TLS server).
    QString baseUrl() const;
    void setScript(Script script) { script_ = std::move(script); }
    // The same answer to every request.
    void answerAlways(const HttpScriptedAnswer &answer);

    const QList<HttpRecordedRequest> &requests() const { return requests_; }
    // Processes events until `count` requests have arrived or a few seconds have passed.
    bool waitForRequests(int count);
    // Connections still open from the server's side.
    int openConnections() const;
    // Processes events until the peer closed every connection or a few seconds have passed.
    bool waitForAllClosed();

    // Answers a held request, in arrival order among held requests: index 0 is the oldest still held.
    void release(int heldIndex, const HttpScriptedAnswer &answer);

private:
    struct Connection;
    void accept();
    void readFrom(Connection &connection);
    void respond(QTcpSocket &socket, const HttpScriptedAnswer &answer);

    QTcpServer *server_;
    Script script_;
    QList<HttpRecordedRequest> requests_;
    std::vector<std::unique_ptr<Connection>> connections_;
    QList<QPointer<QTcpSocket>> held_;
};
