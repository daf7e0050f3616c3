#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

// `quillbeam_bridge status` asks the running bridge of this user over a local socket: the desktop
// application's single-instance socket where one runs, the headless bridge's own otherwise. The request is
// the line "1 status" (version 1 of the single-instance messages); the answer is one line, "ok <pid>
// <report>", the report being compact JSON with a version of its own (bridge/runtime/status_report.h).
// Both ends check that the peer runs as this user.
inline constexpr char statusRequest[] = "1 status\n";

// The answer line for `report`.
QByteArray statusAnswer(const QByteArray &report);

// The headless bridge's socket in `folder`.
QString headlessStatusSocket(const QString &folder);
// Where a headless bridge listens: the folder systemd made for its unit (RuntimeDirectory=, handed over as
// $RUNTIME_DIRECTORY), otherwise this user's private runtime folder; empty when there is none.
QString headlessStatusFolder();
// The folder the system-wide unit's RuntimeDirectory= makes, where `status` looks last.
inline constexpr char systemUnitRuntimeFolder[] = "/run/quillbeam-bridge";

// The headless bridge's end: answers status requests of this user's processes on its own socket.
class StatusListener : public QObject {
    Q_OBJECT
public:
    using Report = std::function<QByteArray()>;

    StatusListener(QString socketPath, Report report, QObject *parent = nullptr);
    ~StatusListener() override;

    // Starts listening. A socket nobody answers on is left over from a bridge that has gone, and replaced;
    // one that answers belongs to another bridge of this user, and is left alone. False, with `problem()`
    // saying why, when it does not listen. May be asked again, once the other bridge has gone.
    bool listen();
    bool isListening() const;
    QString problem() const { return problem_; }
    QString socketPath() const { return socketPath_; }

private:
    void _onConnection();
    void _onReadable(QLocalSocket *socket);

    QString socketPath_;
    Report report_;
    QLocalServer *server_ = nullptr;
    QString problem_;
};
