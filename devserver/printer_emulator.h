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
    int number = 0;            // 1, 2, … in the order the connections were accepted
    QHostAddress localAddress; // the printer address the connection came in on
    quint16 localPort = 0;
    QHostAddress peerAddress; // where the sender's end was bound
    quint16 peerPort = 0;
    QByteArray bytes;
    bool finished = false;       // the sender closed the connection, or the printer reset it
    bool resetByPrinter = false; // the printer cut it off after `resetAfterBytes`
    int statusRequests = 0;      // real-time status requests (DLE EOT n) that arrived on it

    // Carried status requests and nothing else: a question, not a job.
    bool isStatusQuery() const;
};

// What the printer answers to the real-time status requests DLE EOT 1, 2 and 4.
enum class PrinterStatusMode {
    ready,
    paperNearEnd,
    paperEnd,
    coverOpen,
    offline,
    error,
    // Offline while paper is being fed with the feed button: DLE EOT 2 names only that.
    feeding,
    // An error the printer recovers from by itself: the first question after the mode is set reads "error",
    // every later one "ready".
    recoveringError,
    // No answer at all, as a printer without status support.
    silent,
    // Echoes the request instead of answering it, as some ports do.
    garbage,
};

// The command-line name of a mode ("ready", "paper-near-end", "paper-end", "cover-open", "offline", "error",
// "feeding", "recovering-error", "silent", "garbage") and back.
QString statusModeName(PrinterStatusMode mode);
std::optional<PrinterStatusMode> statusModeFromName(const QString &name);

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

// How many connections at a time the printer serves on each address. Many small network interfaces serve
// one client at a time.
enum class ClientLimit {
    // As many as come.
    many,
    // One; while it is open, and for `justClosedRefusal` after it ends, the port is closed, so a second
    // connection attempt is refused.
    oneRefusing,
    // One; a second connection is completed by the system and waits, unread, until the first has ended.
    oneQueueing,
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
    // How status requests are answered, on open connections too.
    PrinterStatusMode statusMode() const { return statusMode_; }
    void setStatusMode(PrinterStatusMode mode)
    {
        statusMode_ = mode;
        recoveringErrorAnswered_ = false;
    }
    // Connections served at a time; only new connections meet a change.
    void setClientLimit(ClientLimit limit) { clientLimit_ = limit; }
    static constexpr int justClosedRefusalMs = 250;

    // A jam: every connection stops reading once it has brought at least this many bytes, as a printer
    // whose paper path is blocked stops taking data. A sender then stalls once the system's buffers are
    // full. Nullopt (the default): never. `clearJam` lets every stopped connection read again.
    void setJamAfterBytes(std::optional<qint64> bytes) { jamAfterBytes_ = bytes; }
    void clearJam();
    // The receive buffer of connections accepted from now on, in bytes (0: the system's default). A real
    // printer takes a few KB; loopback takes megabytes before a sender blocks.
    void setReceiveBufferSize(int bytes);

    // Finished connections that carried bytes are also written there, one file each
    // ("job-0007-127.0.0.2-9100.bin"), and announced on the log.
    void setOutputDirectory(const QString &directory) { outputDirectory_ = directory; }
    // False forgets finished connections once they are announced and written, for a long-running demo.
    void setKeepReceived(bool keep) { keepReceived_ = keep; }
    // Where announcements go; none by default.
    void setLog(std::function<void(const QString &)> log) { log_ = std::move(log); }

    // Every connection, open or finished, in the order accepted.
    const std::vector<ReceivedConnection> &connections() const { return connections_; }
    // The finished connections that carried bytes, status queries left out.
    std::vector<ReceivedConnection> jobs() const;
    // The finished connections that only asked for the printer's status.
    std::vector<ReceivedConnection> statusQueries() const;

Q_SIGNALS:
    void connectionAccepted(int number);
    void connectionFinished(int number);
    // A connection stopped reading because of a jam.
    void connectionJammed(int number);

private:
    struct Listener;
    struct OpenConnection;

    bool _startListening(Listener &listener, int backlog);
    void _applyBehaviour(Listener &listener);
    void _fillAcceptQueue(Listener &listener);
    void _accept(Listener &listener);
    void _read(OpenConnection &open);
    void _answerStatusRequests(OpenConnection &open, ReceivedConnection &received, const QByteArray &data);
    void _finish(QTcpSocket *socket, bool resetByPrinter);
    void _applyReceiveBuffer(Listener &listener);
    void _reopenWhenIdle(Listener &listener);
    int _openOn(const Listener &listener) const;
    void _record(const ReceivedConnection &connection);
    ReceivedConnection *_find(int number);

    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::unique_ptr<OpenConnection>> open_;
    std::vector<ReceivedConnection> connections_;
    PrinterBehaviour behaviour_ = PrinterBehaviour::accept;
    std::optional<qint64> resetAfterBytes_;
    PrinterStatusMode statusMode_ = PrinterStatusMode::ready;
    bool recoveringErrorAnswered_ = false;
    ClientLimit clientLimit_ = ClientLimit::many;
    std::optional<qint64> jamAfterBytes_;
    int receiveBufferSize_ = 0;
    QString outputDirectory_;
    bool keepReceived_ = true;
    std::function<void(const QString &)> log_;
    int nextNumber_ = 1;
};
