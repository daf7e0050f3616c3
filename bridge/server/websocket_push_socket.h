#pragma once

#include "bridge/core/completion.h"
#include "bridge/server/push_socket.h"

#include <QUrl>

#include <optional>

class QWebSocket;

// The push socket over a Qt WebSocket client: its messages are the stream, `send` writes text messages and
// `close` closes it normally.
class WebSocketPushSocket final : public PushSocket {
public:
    // Starts opening the connection right away; the opening handshake is not awaited.
    explicit WebSocketPushSocket(const QUrl &url);
    ~WebSocketPushSocket() override;

    void send(const QString &text) override;
    QCoro::Task<> close() override;
    void abort() override;

    // Opens a connection with no subprotocol and no extra headers and returns its socket at once.
    static QCoro::Task<std::shared_ptr<PushSocket>> open(QString url);

private:
    QString openingError() const;

    QWebSocket *webSocket_;
    bool wasConnected_ = false;
    // Why the server's certificate was refused, when it was: the opening error says so.
    std::optional<QString> certificateFailure_;
    // The close in progress, shared by everyone who awaits it.
    std::shared_ptr<CompletionState<void>> closing_;
};
