#pragma once

#include "support/event_loop.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

// A raw-port printer inside another network namespace. It runs on a thread of its own that joins the
// namespace (a thread may; the sockets it makes live there) and keeps what each connection delivered.
class NamespacePrinter {
public:
    struct Connection {
        QHostAddress peer;  // the bridge's source address as the printer sees it
        QHostAddress local; // the printer address that was dialled
        QByteArray bytes;
        bool closed = false;
    };

    NamespacePrinter(const QString &namespaceName, quint16 port);
    ~NamespacePrinter();

    // Empty when listening; otherwise why not.
    QString startError() const { return startError_; }
    // A copy of what the printer has seen so far.
    std::vector<Connection> connections() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<Connection> connections;
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    QThread *thread_ = nullptr;
    QString startError_;
};
