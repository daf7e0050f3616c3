#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

// One TCP connection a printer received. A job is the bytes of one connection; a reachability probe is a
// connection that carried none, which on the wire is the same as an empty job, so every connection is
// kept and readers filter.
struct ReceivedConnection {
    int number = 0; // 1, 2, … in the order the connections were accepted
    QHostAddress localAddress; // the printer address the connection came in on
    quint16 localPort = 0;
    QHostAddress peerAddress; // where the sender's end was bound
    quint16 peerPort = 0;
    QByteArray bytes;
    bool finished = false; // the sender closed the connection, or the printer reset it
    bool resetByPrinter = false; // the printer cut it off after `resetAfterBytes`
};

// How the printer treats connection attempts.
enum class PrinterBehaviour {
    // Accepts every connection and keeps what arrives.
    accept,
    // Not listening: a connection attempt is refused at once.
    refuse,
    // Connection attempts hang until the sender gives up. On loopback nothing drops packets, so the printer
    // listens with an accept queue of one, fills it with a connection of its own and stops accepting:
    // the kernel then ignores further connection requests, which is what a powered-off printer looks like.
    silent,
};

// A raw-port (9100) receipt printer on one or more local addresses, for tests and the demo.
class PrinterEmulator : public QObject {
    Q_OBJECT
public:
    explicit PrinterEmulator(QObject *parent = nullptr);
    ~PrinterEmulator() override;

    // Starts listening on another address; port 0 picks a free one. False when it cannot be bound.
    bool listen(const QHostAddress &address, quint16 port = 0);
    // The port the printer took on this address, 0 when it does not listen there.
    quint16 port(const QHostAddress &address) const;
    // Stops listening everywhere and closes every open connection.
    void close();

    PrinterBehaviour behaviour() const { return behaviour_; }
    void setBehaviour(PrinterBehaviour behaviour);
    // Reset (not close) every connection once it has brought this many bytes; with 0, as soon as any
    // bytes arrive. Only a sender that is still writing notices. Nullopt: never.
    void setResetAfterBytes(std::optional<qint64> bytes) { resetAfterBytes_ = bytes; }

    // Finished connections that carried bytes are also written there, one file each
    // ("job-0007-127.0.0.2-9100.bin"), and announced on the log.
    void setOutputDirectory(const QString &directory) { outputDirectory_ = directory; }
    // False forgets finished connections once they are announced and written, for a long-running demo.
    void setKeepReceived(bool keep) { keepReceived_ = keep; }
    // Where announcements go; none by default.
    void setLog(std::function<void(const QString &)> log) { log_ = std::move(log); }

    // Every connection, open or finished, in the order accepted.
    const std::vector<ReceivedConnection> &connections() const { return connections_; }
    // The finished connections that carried bytes.
    std::vector<ReceivedConnection> jobs() const;

Q_SIGNALS:
    void connectionAccepted(int number);
    void connectionFinished(int number);

private:
    struct Listener;
    struct OpenConnection;

    bool _startListening(Listener &listener, int backlog);
    void _applyBehaviour(Listener &listener);
    void _fillAcceptQueue(Listener &listener);
    void _accept(Listener &listener);
    void _read(OpenConnection &open);
    void _finish(QTcpSocket *socket, bool resetByPrinter);
    void _record(const ReceivedConnection &connection);
    ReceivedConnection *_find(int number);

    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<OpenConnection>> open_;
    std::vector<ReceivedConnection> connections_;
    PrinterBehaviour behaviour_ = PrinterBehaviour::accept;
    std::optional<qint64> resetAfterBytes_;
    QString outputDirectory_;
    bool keepReceived_ = true;
    std::function<void(const QString &)> log_;
    int nextNumber_ = 1;
};
