#include "printer_emulator.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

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

const QByteArray statusRequestPrefix("\x10\x04", 2); // DLE EOT

// The answer to DLE EOT n, for n = 1 (printer), 2 (offline cause) and 4 (roll paper sensor); none for
// another n. Every answer carries the fixed bits 0x12.
std::optional<char> statusAnswer(PrinterStatusMode mode, char request)
{
    struct Answers {
        quint8 printer, cause, paper;
    };
    Answers answers{0x12, 0x12, 0x12};
    switch (mode) {
    case PrinterStatusMode::ready:
        break;
    case PrinterStatusMode::paperNearEnd:
        answers = {0x12, 0x12, 0x1E};
        break;
    case PrinterStatusMode::paperEnd:
        answers = {0x1A, 0x32, 0x7E};
        break;
    case PrinterStatusMode::coverOpen:
        answers = {0x1A, 0x16, 0x12};
        break;
    case PrinterStatusMode::offline:
        answers = {0x1A, 0x12, 0x12};
        break;
    case PrinterStatusMode::error:
        answers = {0x1A, 0x52, 0x12};
        break;
    case PrinterStatusMode::feeding:
        answers = {0x1A, 0x1A, 0x12};
        break;
    case PrinterStatusMode::recoveringError: // answered as error or ready, see _answerStatusRequests
    case PrinterStatusMode::silent:
    case PrinterStatusMode::garbage:
        return std::nullopt;
    }
    switch (request) {
    case 1:
        return char(answers.printer);
    case 2:
        return char(answers.cause);
    case 4:
        return char(answers.paper);
    default:
        return std::nullopt;
    }
}

const std::pair<PrinterStatusMode, const char *> statusModeNames[] = {
    {PrinterStatusMode::ready, "ready"},        {PrinterStatusMode::paperNearEnd, "paper-near-end"},
    {PrinterStatusMode::paperEnd, "paper-end"}, {PrinterStatusMode::coverOpen, "cover-open"},
    {PrinterStatusMode::offline, "offline"},    {PrinterStatusMode::error, "error"},
    {PrinterStatusMode::feeding, "feeding"},    {PrinterStatusMode::recoveringError, "recovering-error"},
    {PrinterStatusMode::silent, "silent"},      {PrinterStatusMode::garbage, "garbage"},
};

// Closing a socket whose linger time is zero sends a reset instead of the orderly end of the stream.
void resetOnClose(QTcpSocket &socket)
{
    const linger option{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

} // namespace

bool ReceivedConnection::isStatusQuery() const
{
    if (bytes.isEmpty() || bytes.size() != statusRequests * 3)
        return false;
    for (qsizetype at = 0; at < bytes.size(); at += 3) {
        if (!bytes.sliced(at).startsWith(statusRequestPrefix))
            return false;
    }
    return true;
}

QString statusModeName(PrinterStatusMode mode)
{
    for (const auto &[known, name] : statusModeNames) {
        if (known == mode)
            return QString::fromLatin1(name);
    }
    return {};
}

std::optional<PrinterStatusMode> statusModeFromName(const QString &name)
{
    for (const auto &[mode, known] : statusModeNames) {
        if (name == QLatin1String(known))
            return mode;
    }
    return std::nullopt;
}

struct PrinterEmulator::Listener {
    QHostAddress address;
    quint16 port = 0;
    std::unique_ptr<QTcpServer> server;
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    // Receiver of the timer that opens the port again after a one-client refusal; ends with the listener.
    std::unique_ptr<QObject> timers = std::make_unique<QObject>();
};

struct PrinterEmulator::OpenConnection {
    QTcpSocket *socket = nullptr;
    int number = 0;
    Listener *listener = nullptr;
    QByteArray unscanned;                        // the end of what arrived, which may be the start of a status request
    std::optional<PrinterStatusMode> answeredAs; // a recovering error is settled per connection
    bool jammed = false;
};

PrinterEmulator::PrinterEmulator(QObject *parent) : QObject(parent)
{}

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
    while (!open_.empty())
        _finish(open_.front()->socket, false);
    listeners_.clear();
}

void PrinterEmulator::clearJam()
{
    jamAfterBytes_.reset();
    for (const auto &open : open_) {
        if (!open->jammed)
            continue;
        open->jammed = false;
        open->socket->setReadBufferSize(0);
    }
    // Reading may finish connections, which changes the list.
    std::vector<int> numbers;
    for (const auto &open : open_)
        numbers.push_back(open->number);
    for (const int number : numbers) {
        const auto found = std::find_if(open_.begin(), open_.end(), [&](const auto &o) { return o->number == number; });
        if (found != open_.end())
            _read(**found);
    }
}

void PrinterEmulator::setReceiveBufferSize(int bytes)
{
    receiveBufferSize_ = bytes;
    for (const auto &listener : listeners_)
        _applyReceiveBuffer(*listener);
}

void PrinterEmulator::_applyReceiveBuffer(Listener &listener)
{
    // Accepted connections take the listening socket's buffer size.
    if (receiveBufferSize_ > 0 && listener.server) {
        ::setsockopt(int(listener.server->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &receiveBufferSize_,
                     sizeof receiveBufferSize_);
    }
}

int PrinterEmulator::_openOn(const Listener &listener) const
{
    return int(
        std::count_if(open_.begin(), open_.end(), [&](const auto &open) { return open->listener == &listener; }));
}

void PrinterEmulator::_reopenWhenIdle(Listener &listener)
{
    if (_openOn(listener) > 0 || behaviour_ != PrinterBehaviour::accept)
        return;
    if (listener.server) {
        // Queueing: the next connection, which may already wait, is served now.
        listener.server->resumeAccepting();
        _accept(listener);
        return;
    }
    // Refusing: the port stays closed a moment after the connection ended, as a small interface that is
    // still tearing it down.
    QTimer::singleShot(justClosedRefusalMs, listener.timers.get(), [this, &listener] {
        if (listener.server || _openOn(listener) > 0 || behaviour_ != PrinterBehaviour::accept)
            return;
        if (!_startListening(listener, kUsualBacklog) && log_)
            log_(QStringLiteral("Could not listen on %1 again").arg(endpoint(listener.address, listener.port)));
    });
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
                 [](const ReceivedConnection &c) { return c.finished && !c.bytes.isEmpty() && !c.isStatusQuery(); });
    return jobs;
}

std::vector<ReceivedConnection> PrinterEmulator::statusQueries() const
{
    std::vector<ReceivedConnection> queries;
    std::copy_if(connections_.begin(), connections_.end(), std::back_inserter(queries),
                 [](const ReceivedConnection &c) { return c.finished && c.isStatusQuery(); });
    return queries;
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
    _applyReceiveBuffer(listener);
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
        if (clientLimit_ == ClientLimit::oneQueueing && _openOn(listener) > 0) {
            // What waits is taken once the open connection has ended.
            listener.server->pauseAccepting();
            return;
        }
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
        auto opened = std::make_unique<OpenConnection>();
        opened->socket = socket;
        opened->number = received.number;
        opened->listener = &listener;
        open_.push_back(std::move(opened));
        OpenConnection &open = *open_.back();

        connect(socket, &QTcpSocket::readyRead, this, [this, &open] { _read(open); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { _finish(socket, false); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
            if (socket->state() == QAbstractSocket::UnconnectedState)
                _finish(socket, false);
        });
        if (clientLimit_ == ClientLimit::oneRefusing) {
            // The port closes while this connection is open; connections already completed by the system
            // and not yet taken go with the listening socket.
            QTcpServer *server = listener.server.release();
            server->close();
            server->deleteLater();
        } else if (clientLimit_ == ClientLimit::oneQueueing) {
            listener.server->pauseAccepting();
        }
        Q_EMIT connectionAccepted(received.number);
        // Even with a limit of 0 the reset waits for the first bytes: a reset before the sender has seen
        // its connection open makes Qt's connect loop start the connection again, over and over.
        if (socket->bytesAvailable() > 0)
            _read(open);
        if (clientLimit_ != ClientLimit::many)
            return;
    }
}

void PrinterEmulator::_read(OpenConnection &open)
{
    ReceivedConnection *received = _find(open.number);
    if (!received)
        return;
    if (open.jammed)
        return;
    const QByteArray data = open.socket->readAll();
    _answerStatusRequests(open, *received, data);
    if (jamAfterBytes_ && received->bytes.size() + data.size() >= *jamAfterBytes_) {
        // Qt stops reading from the system once its own buffer is full.
        open.jammed = true;
        open.socket->setReadBufferSize(1);
        Q_EMIT connectionJammed(open.number);
    }
    if (!resetAfterBytes_) {
        received->bytes += data;
        return;
    }
    const qint64 room = std::max<qint64>(0, *resetAfterBytes_ - received->bytes.size());
    received->bytes += data.left(room);
    if (received->bytes.size() >= *resetAfterBytes_)
        _finish(open.socket, true);
}

// Real-time requests are answered as they arrive, wherever they are in the stream, as a printer does.
void PrinterEmulator::_answerStatusRequests(OpenConnection &open, ReceivedConnection &received, const QByteArray &data)
{
    open.unscanned += data;
    QByteArray reply;
    qsizetype at = 0;
    for (;;) {
        const qsizetype found = open.unscanned.indexOf(statusRequestPrefix, at);
        if (found < 0 || found + 2 >= open.unscanned.size()) {
            // Keep a DLE EOT (or a lone DLE) at the end: its next byte is still on its way.
            at = found >= 0 ? found : std::max<qsizetype>(at, open.unscanned.size() - 1);
            break;
        }
        ++received.statusRequests;
        if (!open.answeredAs) {
            open.answeredAs = statusMode_;
            if (statusMode_ == PrinterStatusMode::recoveringError) {
                open.answeredAs = recoveringErrorAnswered_ ? PrinterStatusMode::ready : PrinterStatusMode::error;
                recoveringErrorAnswered_ = true;
            }
        }
        if (*open.answeredAs == PrinterStatusMode::garbage)
            reply += open.unscanned.mid(found, 3);
        else if (const std::optional<char> answer = statusAnswer(*open.answeredAs, open.unscanned[found + 2]))
            reply += *answer;
        at = found + 3;
    }
    open.unscanned.remove(0, at);
    if (!reply.isEmpty() && open.socket->state() == QAbstractSocket::ConnectedState)
        open.socket->write(reply);
}

void PrinterEmulator::_finish(QTcpSocket *socket, bool resetByPrinter)
{
    const auto found =
        std::find_if(open_.begin(), open_.end(), [&](const auto &open) { return open->socket == socket; });
    if (found == open_.end())
        return;
    const int number = (*found)->number;
    Listener *listener = (*found)->listener;
    disconnect(socket, nullptr, this, nullptr);
    ReceivedConnection *received = _find(number);
    if (received && !resetByPrinter) {
        const QByteArray rest = socket->readAll();
        _answerStatusRequests(**found, *received, rest);
        received->bytes += rest;
    }
    open_.erase(found);
    if (resetByPrinter && socket->state() == QAbstractSocket::ConnectedState)
        resetOnClose(*socket);
    socket->abort();
    socket->deleteLater();
    const bool listening =
        std::any_of(listeners_.begin(), listeners_.end(), [&](const auto &known) { return known.get() == listener; });
    if (listening && clientLimit_ != ClientLimit::many)
        _reopenWhenIdle(*listener);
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
    if (connection.isStatusQuery()) {
        if (log_)
            log_(QStringLiteral("Connection %1 on %2 from %3 asked for the status (%4)")
                     .arg(connection.number)
                     .arg(on, from, statusModeName(statusMode_)));
        return;
    }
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
