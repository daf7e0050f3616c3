#include "status_channel.h"

#include "local_socket_peer.h"
#include "single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

// Longer than any request; a peer that sends more without a line end is cut off.
constexpr qsizetype maxRequestLength = 1024;

} // namespace

QByteArray statusAnswer(const QByteArray &report)
{
    return QByteArray("ok ") + QByteArray::number(QCoreApplication::applicationPid()) + ' ' + report + '\n';
}

QString headlessStatusSocket(const QString &folder)
{
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(QLatin1String(SingleInstance::bundleIdentifier) + QStringLiteral(".headless.socket"));
}

QString headlessStatusFolder()
{
    // systemd may list several folders, separated by colons; the unit names only one.
    const QString unitFolder = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!unitFolder.isEmpty())
        return unitFolder;
    return SingleInstance::defaultRuntimeFolder();
}

StatusListener::StatusListener(QString socketPath, Report report, QObject *parent)
    : QObject(parent), socketPath_(std::move(socketPath)), report_(std::move(report))
{}

StatusListener::~StatusListener()
{
    if (server_)
        server_->close(); // removes the socket file, so `status` finds no one
}

bool StatusListener::isListening() const
{
    return server_ && server_->isListening();
}

bool StatusListener::listen()
{
    if (isListening())
        return true;
    problem_.clear();
    delete server_;
    server_ = nullptr;
    if (socketPath_.isEmpty()) {
        problem_ = QStringLiteral("there is no folder only this user can use (set XDG_RUNTIME_DIR)");
        return false;
    }
    // Listening with access options puts the new socket in place of whatever file is at the path, a live
    // bridge's socket included: ask first.
    if (QFileInfo::exists(socketPath_)) {
        QLocalSocket probe;
        probe.connectToServer(socketPath_);
        if (probe.waitForConnected(1000)) {
            problem_ = QStringLiteral("another bridge of this user answers on %1").arg(socketPath_);
            return false;
        }
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &StatusListener::_onConnection);
    // Nobody answers on a socket file that is there: a bridge that has gone left it.
    QLocalServer::removeServer(socketPath_);
    if (server_->listen(socketPath_))
        return true;
    problem_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath_, server_->errorString());
    return false;
}

void StatusListener::_onConnection()
{
    // Root may ask too (`sudo quillbeam_bridge status` for the system service); root could read the bridge's
    // files anyway.
    acceptSameUserConnections(
        *server_, this, [this](QLocalSocket *socket) { _onReadable(socket); }, AlsoAccept::root);
}

void StatusListener::_onReadable(QLocalSocket *socket)
{
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine();
        if (line == QByteArray(statusRequest))
            socket->write(statusAnswer(report_()));
        else
            socket->write(QByteArray("ok ") + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    }
    if (socket->bytesAvailable() > maxRequestLength)
        socket->abort();
    else
        socket->flush();
}
