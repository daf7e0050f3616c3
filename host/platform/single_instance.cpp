#include "single_instance.h"

#include "system_log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Every line is "<version> <message>[ <percent-encoded argument>]"; every line is answered "ok <pid>".
constexpr char protocolVersion[] = "1";
constexpr qsizetype maxLineLength = 8192;

// The user id of the process at the other end of a connected local socket, or -1.
qint64 peerUserId(qintptr descriptor)
{
#if defined(SO_PEERCRED)
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
        return credentials.uid;
#else
    uid_t user = 0;
    gid_t group = 0;
    if (::getpeereid(static_cast<int>(descriptor), &user, &group) == 0)
        return user;
#endif
    return -1;
}

bool peerIsThisUser(const QLocalSocket &socket)
{
    return peerUserId(socket.socketDescriptor()) == static_cast<qint64>(::getuid());
}

bool processIsGone(qint64 pid)
{
    if (pid <= 0)
        return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return errno == ESRCH;
    // A child nobody has reaped yet is gone as far as its work is concerned.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close >= 0 && close + 2 < text.size())
            return text.at(close + 2) == 'Z';
    }
    return false;
}

void runEventLoopFor(std::chrono::milliseconds slice)
{
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent), socketPath_(std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    stopListening();
}

QString SingleInstance::defaultSocketPath()
{
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeFolder.isEmpty() && QFileInfo(runtimeFolder).isDir())
        return QDir(runtimeFolder).filePath(QLatin1String(bundleIdentifier) + QStringLiteral(".socket"));
    return QDir(QDir::tempPath()).filePath(QStringLiteral("%1.%2.socket").arg(QLatin1String(bundleIdentifier)).arg(::getuid()));
}

bool SingleInstance::resolveDuplicateInstance(bool runningAsAgent, const QStringList &links)
{
    // Two copies starting together must not both find no one and then remove each other's socket.
    QLockFile lock(socketPath_ + QStringLiteral(".lock"));
    lock.tryLock(static_cast<int>((takeOverWait + answerWait * 2).count()));

    if (!runningAsAgent) {
        QStringList messages;
        for (const QString &link : links)
            messages << QStringLiteral("open-url ") + QString::fromLatin1(QUrl::toPercentEncoding(link));
        messages << QStringLiteral("activate");
        if (_tell(messages) >= 0)
            return true;
    } else if (const qint64 other = _tell({QStringLiteral("terminate")}); other >= 0) {
        // The old copy runs its quit handshake; launch goes on after at most takeOverWait either way.
        const QDeadlineTimer deadline(takeOverWait);
        while (!deadline.hasExpired() && !processIsGone(other))
            runEventLoopFor(takeOverSlice);
    }
    _listen();
    return false;
}

qint64 SingleInstance::_tell(const QStringList &messages)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(static_cast<int>(answerWait.count())))
        return -1;
    if (!peerIsThisUser(socket)) {
        systemLog(QStringLiteral("Single instance: %1 belongs to another user; ignoring it.").arg(socketPath_));
        return -1;
    }
    QByteArray request;
    for (const QString &message : messages)
        request += QByteArray(protocolVersion) + ' ' + message.toUtf8() + '\n';
    socket.write(request);
    qint64 pid = -1;
    for (qsizetype answered = 0; answered < messages.size();) {
        if (!socket.canReadLine() && !socket.waitForReadyRead(static_cast<int>(answerWait.count())))
            break;
        while (socket.canReadLine()) {
            const QByteArray line = socket.readLine().trimmed();
            if (line.startsWith("ok "))
                pid = line.mid(3).toLongLong();
            ++answered;
        }
    }
    return pid;
}

bool SingleInstance::_listen()
{
    stopListening();
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
    // Reached only when nobody answered: whatever socket file is there is stale.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
        systemLog(QStringLiteral("Single instance: cannot listen on %1: %2").arg(socketPath_, server_->errorString()));
        server_->deleteLater();
        server_ = nullptr;
        return false;
    }
    return true;
}

bool SingleInstance::isListening() const
{
    return server_ && server_->isListening();
}

void SingleInstance::stopListening()
{
    if (!server_)
        return;
    server_->close(); // also removes the socket file, so the next copy finds no one
    // Later, not now: this may run inside one of the server's own signals.
    server_->deleteLater();
    server_ = nullptr;
}

void SingleInstance::_onConnection()
{
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket *socket = server_->nextPendingConnection();
        socket->setParent(this); // outlives the server when this copy stops listening
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _onReadable(socket); });
        _onReadable(socket);
    }
}

void SingleInstance::_onReadable(QLocalSocket *socket)
{
    QStringList received;
    while (socket->canReadLine()) {
        const QString line = QString::fromUtf8(socket->readLine()).trimmed();
        socket->write(QByteArray("ok ") + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        const QString prefix = QLatin1String(protocolVersion) + QLatin1Char(' ');
        if (line.startsWith(prefix))
            received << line.mid(prefix.size());
    }
    if (!socket->canReadLine() && socket->bytesAvailable() > maxLineLength) {
        socket->abort();
        return;
    }
    socket->flush();
    for (const QString &message : received) {
        if (message == QStringLiteral("activate")) {
            Q_EMIT activateRequested();
        } else if (message == QStringLiteral("terminate")) {
            // This copy gives way: the next one must find no one here, even while the handshake runs.
            stopListening();
            Q_EMIT terminateRequested();
        } else if (message.startsWith(QStringLiteral("open-url "))) {
            Q_EMIT openUrlRequested(QUrl::fromPercentEncoding(message.mid(9).toLatin1()));
        }
    }
}
