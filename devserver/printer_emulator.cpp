#include "printer_emulator.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>

namespace {

constexpr int kUsualBacklog = 50;
// How many connections of its own a silent printer makes at most to fill its accept queue. Linux keeps
// one connection in a queue of size 0; the bound only guards against a kernel that keeps more.
constexpr int kMaxFillers = 4;
constexpr int kFillerWaitMs = 100;

// Where the printer's own connections go when it listens on every address.
QHostAddress reachable(const QHostAddress &address)
{
    if (address == QHostAddress::AnyIPv6)
        return QHostAddress(QHostAddress::LocalHostIPv6);
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4)
        return QHostAddress(QHostAddress::LocalHost);
    return address;
}

QString endpoint(const QHostAddress &address, quint16 port)
{
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

// Closing a socket whose linger time is zero sends a reset instead of the orderly end of the stream.
void resetOnClose(QTcpSocket &socket)
{
    const linger option{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

} // namespace

struct PrinterEmulator::Listener {
    QHostAddress address;
    quint16 port = 0;
    std::unique_ptr<QTcpServer> server;
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
};

struct PrinterEmulator::OpenConnection {
    QTcpSocket *socket = nullptr;
    int number = 0;
};

PrinterEmulator::PrinterEmulator(QObject *parent) : QObject(parent) {}

PrinterEmulator::~PrinterEmulator()
{
    // Nobody is told about connections cut short by the printer going away.
    blockSignals(true);
    close();
}

bool PrinterEmulator::listen(const QHostAddress &address, quint16 port)
{
    auto listener = std::make_unique<Listener>();
    listener->address = address;
    listener->port = port;
    // The address is claimed normally first, so a port that is taken fails here whatever the behaviour.
    if (!_startListening(*listener, kUsualBacklog))
        return false;
    listeners_.push_back(std::move(listener));
    if (behaviour_ != PrinterBehaviour::accept)
        _applyBehaviour(*listeners_.back());
    return true;
}

quint16 PrinterEmulator::port(const QHostAddress &address) const
{
    for (const auto &listener : listeners_) {
        if (listener->address == address)
            return listener->port;
    }
    return 0;
}

void PrinterEmulator::close()
{
    listeners_.clear();
    while (!open_.empty())
        _finish(open_.front()->socket, false);
}

void PrinterEmulator::setBehaviour(PrinterBehaviour behaviour)
{
    if (behaviour == behaviour_)
        return;
    behaviour_ = behaviour;
    for (const auto &listener : listeners_)
        _applyBehaviour(*listener);
}

std::vector<ReceivedConnection> PrinterEmulator::jobs() const
{
    std::vector<ReceivedConnection> jobs;
    std::copy_if(connections_.begin(), connections_.end(), std::back_inserter(jobs),
                 [](const ReceivedConnection &c) { return c.finished && !c.bytes.isEmpty(); });
    return jobs;
}

bool PrinterEmulator::_startListening(Listener &listener, int backlog)
{
    auto server = std::make_unique<QTcpServer>();
    server->setListenBacklogSize(backlog);
    // The port is kept across behaviours; the server asks for the address to be reusable, so listening
    // again right after closing works.
    if (!server->listen(listener.address, listener.port))
        return false;
    listener.port = server->serverPort();
    connect(server.get(), &QTcpServer::newConnection, this, [this, &listener] { _accept(listener); });
    listener.server = std::move(server);
    return true;
}

// Connections already open stay as they are; only new attempts meet the new behaviour.
void PrinterEmulator::_applyBehaviour(Listener &listener)
{
    listener.fillers.clear();
    // Closing the listening socket also resets the connections still waiting in its accept queue.
    listener.server.reset();
    switch (behaviour_) {
    case PrinterBehaviour::accept:
        if (!_startListening(listener, kUsualBacklog) && log_)
            log_(QStringLiteral("Could not listen on %1 again").arg(endpoint(listener.address, listener.port)));
        break;
    case PrinterBehaviour::refuse:
        break;
    case PrinterBehaviour::silent:
        if (!_startListening(listener, 0)) {
            if (log_)
                log_(QStringLiteral("Could not listen on %1 again").arg(endpoint(listener.address, listener.port)));
            break;
        }
        listener.server->pauseAccepting();
        _fillAcceptQueue(listener);
        break;
    }
}

void PrinterEmulator::_fillAcceptQueue(Listener &listener)
{
    for (int i = 0; i < kMaxFillers; ++i) {
        auto filler = std::make_unique<QTcpSocket>();
        filler->connectToHost(reachable(listener.address), listener.port);
        // Blocking is fine here: on loopback a connection that fits in the queue is made at once, and the
        // first one that does not is the sign the queue is full.
        if (!filler->waitForConnected(kFillerWaitMs)) {
            filler->abort();
            return;
        }
        listener.fillers.push_back(std::move(filler));
    }
}

void PrinterEmulator::_accept(Listener &listener)
{
    while (listener.server && listener.server->hasPendingConnections()) {
        QTcpSocket *socket = listener.server->nextPendingConnection();
        // The connection outlives the listening socket, which a change of behaviour replaces.
        socket->setParent(this);
        ReceivedConnection received;
        received.number = nextNumber_++;
        received.localAddress = socket->localAddress();
        received.localPort = socket->localPort();
        received.peerAddress = socket->peerAddress();
        received.peerPort = socket->peerPort();
        connections_.push_back(received);
        open_.push_back(std::make_unique<OpenConnection>(OpenConnection{socket, received.number}));
        OpenConnection &open = *open_.back();

        connect(socket, &QTcpSocket::readyRead, this, [this, &open] { _read(open); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { _finish(socket, false); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
            if (socket->state() == QAbstractSocket::UnconnectedState)
                _finish(socket, false);
        });
        Q_EMIT connectionAccepted(received.number);
        // Even with a limit of 0 the reset waits for the first bytes: a reset before the sender has seen
        // its connection open makes Qt's connect loop start the connection again, over and over.
        if (socket->bytesAvailable() > 0)
            _read(open);
    }
}

void PrinterEmulator::_read(OpenConnection &open)
{
    ReceivedConnection *received = _find(open.number);
    if (!received)
        return;
    const QByteArray data = open.socket->readAll();
    if (!resetAfterBytes_) {
        received->bytes += data;
        return;
    }
    const qint64 room = std::max<qint64>(0, *resetAfterBytes_ - received->bytes.size());
    received->bytes += data.left(room);
    if (received->bytes.size() >= *resetAfterBytes_)
        _finish(open.socket, true);
}

void PrinterEmulator::_finish(QTcpSocket *socket, bool resetByPrinter)
{
    const auto found = std::find_if(open_.begin(), open_.end(), [&](const auto &open) { return open->socket == socket; });
    if (found == open_.end())
        return;
    const int number = (*found)->number;
    disconnect(socket, nullptr, this, nullptr);
    open_.erase(found);

    ReceivedConnection *received = _find(number);
    if (received && !resetByPrinter)
        received->bytes += socket->readAll();
    if (resetByPrinter && socket->state() == QAbstractSocket::ConnectedState)
        resetOnClose(*socket);
    socket->abort();
    socket->deleteLater();
    if (!received)
        return;

    received->finished = true;
    received->resetByPrinter = resetByPrinter;
    _record(*received);
    Q_EMIT connectionFinished(number);
    if (!keepReceived_) {
        std::erase_if(connections_, [&](const ReceivedConnection &c) { return c.number == number; });
    }
}

void PrinterEmulator::_record(const ReceivedConnection &connection)
{
    const QString from = endpoint(connection.peerAddress, connection.peerPort);
    const QString on = endpoint(connection.localAddress, connection.localPort);
    if (connection.bytes.isEmpty()) {
        if (log_)
            log_(QStringLiteral("Connection %1 on %2 from %3 carried no bytes (a reachability probe or an empty job)")
                     .arg(connection.number)
                     .arg(on, from));
        return;
    }
    QString line = QStringLiteral("Job %1: %2 bytes on %3 from %4")
                       .arg(connection.number)
                       .arg(connection.bytes.size())
                       .arg(on, from);
    if (connection.resetByPrinter)
        line += QStringLiteral(" (then reset by the printer)");
    if (!outputDirectory_.isEmpty()) {
        const QString name = QStringLiteral("job-%1-%2-%3.bin")
                                 .arg(connection.number, 4, 10, QLatin1Char('0'))
                                 .arg(connection.localAddress.toString().replace(QLatin1Char(':'), QLatin1Char('_')))
                                 .arg(connection.localPort);
        QFile file(QDir(outputDirectory_).filePath(name));
        if (file.open(QIODevice::WriteOnly) && file.write(connection.bytes) == connection.bytes.size())
            line += QStringLiteral(" -> ") + file.fileName();
        else
            line += QStringLiteral(" (could not write %1: %2)").arg(file.fileName(), file.errorString());
    }
    if (log_)
        log_(line);
}

ReceivedConnection *PrinterEmulator::_find(int number)
{
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const ReceivedConnection &c) { return c.number == number; });
    return found == connections_.end() ? nullptr : &*found;
}
