#include "websocket_push_socket.h"

#include "bridge/server/connection_failure.h"

#include <QWebSocket>

#include <stdexcept>

namespace {
constexpr quint64 maxMessageBytes = 1024 * 1024;
}

WebSocketPushSocket::WebSocketPushSocket(const QUrl &url) : webSocket_(new QWebSocket)
{
    // Every handler is in place before the connection opens, so nothing that arrives with the opening
    // handshake is missed.
    QObject::connect(webSocket_, &QWebSocket::connected, webSocket_, [this] { wasConnected_ = true; });
    QObject::connect(webSocket_, &QWebSocket::textMessageReceived, webSocket_,
                     [this](const QString &message) { addFrame(message); });
    QObject::connect(webSocket_, &QWebSocket::binaryMessageReceived, webSocket_,
                     [this](const QByteArray &message) { addFrame(message); });
    QObject::connect(webSocket_, &QWebSocket::disconnected, webSocket_, [this] {
        // A connection that never opened has failed, whichever of the two signals comes first.
        if (wasConnected_)
            addDone();
        else
            addError(openingError());
    });
    QObject::connect(webSocket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), webSocket_,
                     [this](QAbstractSocket::SocketError error) {
                         // A peer that hangs up without a closing handshake has still ended the
                         // connection: that is the stream's end, which `disconnected` reports next.
                         if (error == QAbstractSocket::RemoteHostClosedError && wasConnected_)
                             return;
                         addError(wasConnected_ ? webSocket_->errorString() : openingError());
                     });
    // Nothing ignores these: the connection is refused, and its error names the certificate's fault.
    QObject::connect(webSocket_, &QWebSocket::sslErrors, webSocket_,
                     [this, host = url.host()](const QList<QSslError> &errors) {
                         certificateFailure_ = describeCertificateFailure(errors, host);
                     });
    // Frames of the realtime protocol are a few kilobytes; anything near this is not one of them.
    webSocket_->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    webSocket_->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    webSocket_->open(url);
}

WebSocketPushSocket::~WebSocketPushSocket()
{
    // Deleted later: the last reference may go inside one of the WebSocket's own signals.
    webSocket_->disconnect();
    webSocket_->abort();
    webSocket_->deleteLater();
}

void WebSocketPushSocket::send(const QString &text)
{
    if (webSocket_->state() != QAbstractSocket::ConnectedState)
        throw std::runtime_error("the socket is not open");
    if (webSocket_->sendTextMessage(text) <= 0 && !text.isEmpty())
        throw std::runtime_error(webSocket_->errorString().toStdString());
}

QCoro::Task<> WebSocketPushSocket::close()
{
    const std::shared_ptr<PushSocket> keepAlive = shared_from_this();
    if (webSocket_->state() == QAbstractSocket::UnconnectedState)
        co_return;
    if (webSocket_->state() != QAbstractSocket::ConnectedState) {
        // Still opening: there is no connection to close normally yet.
        webSocket_->abort();
        co_return;
    }
    if (!closing_) {
        closing_ = std::make_shared<CompletionState<void>>();
        QObject::connect(webSocket_, &QWebSocket::disconnected, webSocket_,
                         [closing = closing_] { closing->succeed(); });
        webSocket_->close();
        if (webSocket_->state() == QAbstractSocket::UnconnectedState)
            closing_->succeed();
    }
    co_await CompletionAwaiter<void>(closing_);
}

QString WebSocketPushSocket::openingError() const
{
    if (certificateFailure_)
        return *certificateFailure_;
    const QString text = webSocket_->errorString();
    if (text.isEmpty() || text == QStringLiteral("Unknown error"))
        return QStringLiteral("the connection could not be opened");
    return text;
}

void WebSocketPushSocket::abort()
{
    webSocket_->abort();
    // A close still waiting for the peer ends here too.
    if (closing_)
        closing_->succeed();
}

QCoro::Task<std::shared_ptr<PushSocket>> WebSocketPushSocket::open(QString url)
{
    co_return std::make_shared<WebSocketPushSocket>(QUrl(url));
}
