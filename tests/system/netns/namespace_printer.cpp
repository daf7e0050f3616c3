#include "namespace_printer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

NamespacePrinter::NamespacePrinter(const QString &namespaceName, quint16 port)
{
    std::promise<QString> started;
    std::future<QString> startResult = started.get_future();
    std::shared_ptr<Shared> shared = shared_;

    thread_ = QThread::create([namespaceName, port, shared, started = std::move(started)]() mutable {
        const QByteArray path = QByteArrayLiteral("/run/netns/") + namespaceName.toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            started.set_value(QStringLiteral("could not enter %1: %2")
                                  .arg(namespaceName, QString::fromLocal8Bit(std::strerror(errno))));
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ::close(fd);

        QTcpServer server;
        if (!server.listen(QHostAddress::AnyIPv4, port)) {
            started.set_value(QStringLiteral("could not listen: ") + server.errorString());
            return;
        }
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, shared] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                std::size_t index = 0;
                {
                    const std::lock_guard lock(shared->mutex);
                    shared->connections.push_back({socket->peerAddress(), socket->localAddress(), {}, false});
                    index = shared->connections.size() - 1;
                }
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, shared, index] {
                    const QByteArray bytes = socket->readAll();
                    const std::lock_guard lock(shared->mutex);
                    shared->connections[index].bytes += bytes;
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, shared, index] {
                    const std::lock_guard lock(shared->mutex);
                    shared->connections[index].closed = true;
                    socket->deleteLater();
                });
            }
        });
        started.set_value(QString());
        QEventLoop loop; // ended by QThread::quit
        loop.exec();
    });
    thread_->start();
    startError_ = startResult.get();
}

NamespacePrinter::~NamespacePrinter()
{
    thread_->quit();
    thread_->wait();
    delete thread_;
}

std::vector<NamespacePrinter::Connection> NamespacePrinter::connections() const
{
    const std::lock_guard lock(shared_->mutex);
    return shared_->connections;
}
