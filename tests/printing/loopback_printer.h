#pragma once

#include "support/virtual_time.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A raw-port printer on loopback: accepts every connection and keeps what each one delivered.
class LoopbackPrinter {
public:
    struct Connection {
        QHostAddress peer;
        QByteArray bytes;
        bool closed = false;
    };

    explicit LoopbackPrinter(const QHostAddress &address = QHostAddress::LocalHost)
    {
        server_.listen(address, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
    }

    quint16 port() const { return server_.serverPort(); }
    const std::vector<std::shared_ptr<Connection>> &connections() const { return connections_; }

    // Resets every connection once it has received this many bytes, as a printer that crashes mid-job.
    std::optional<qint64> resetAfter;
    // Accepts connections but takes no data from them, as a printer out of paper.
    bool stopsReading = false;

    // Waits for the connections seen so far to be closed by the other side.
    bool waitUntilAllClosed() const
    {
        return spinUntil([this] {
            for (const auto &connection : connections_) {
                if (!connection->closed)
                    return false;
            }
            return true;
        });
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            auto connection = std::make_shared<Connection>();
            connection->peer = socket->peerAddress();
            connections_.push_back(connection);
            if (stopsReading) {
                socket->setReadBufferSize(1024);
                continue;
            }
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
                connection->bytes += socket->readAll();
                if (resetAfter && connection->bytes.size() >= *resetAfter)
                    socket->abort();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, connection] {
                connection->closed = true;
                socket->deleteLater();
            });
        }
    }

    QTcpServer server_;
    std::vector<std::shared_ptr<Connection>> connections_;
};
