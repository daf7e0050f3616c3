#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

class QLocalServer;
class QLocalSocket;

// One running copy of the desktop application per user. The running copy holds a lock (flock) on a file in
// the user's runtime folder for its whole life and listens on a local socket beside it. A later copy
// connects first and either gives way (sending "activate" and its links) or, when the system started it as
// the agent, takes over (sending "terminate" and waiting for the lock). Only a free lock makes a socket
// stale: a copy never removes the socket of a live owner, however long that owner takes to answer. Both
// ends check that the peer runs as the same user.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr char bundleIdentifier[] = "com.quillbeam.quillbeamBridge";

    struct Waits {
        // How long one connection waits for an answer before a free lock may count its socket as stale.
        std::chrono::milliseconds answer{3000};
        // How long a copy started by hand waits for a running copy that holds the lock but does not answer.
        std::chrono::milliseconds stalledOwner{10000};
        // How long an agent copy waits for the old copy to release the lock: the old copy's quit handshake
        // takes at most 15 s, plus a margin for its exit.
        std::chrono::milliseconds takeOver{20000};
        // How long this copy takes to quit once it accepts a take-over: the quit handshake's 15 s and its
        // exit. It accepts only a request whose sender will still be waiting by then.
        std::chrono::milliseconds quitting{16000};
        // How much longer than `takeOver` an agent copy that was answered waits for the lock, for an old
        // copy whose exit runs late after its handshake.
        std::chrono::milliseconds afterAnswer{5000};
        std::chrono::milliseconds slice{50};

        // The defaults, each replaced by QUILLBEAM_INSTANCE_ANSWER_WAIT_MS, QUILLBEAM_INSTANCE_OWNER_WAIT_MS,
        // QUILLBEAM_INSTANCE_TAKEOVER_WAIT_MS or QUILLBEAM_INSTANCE_QUIT_WAIT_MS when set to a positive number.
        static Waits fromEnvironment();
    };

    // `runtimeFolder` holds the lock file and the socket; empty when there is no folder only this user can
    // write, and then no copy runs.
    explicit SingleInstance(QString runtimeFolder = defaultRuntimeFolder(), Waits waits = Waits::fromEnvironment(),
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR when it is a folder only this user can use, otherwise a private folder of this user
    // in the temporary folder; empty when neither is safe.
    static QString defaultRuntimeFolder();
    QString socketPath() const;
    QString lockPath() const;

    // Step 1 of the launch. True when this copy does not run: either it gave way (the running copy has been
    // brought forward and given `links`) or it gave up (`giveUpMessage` says why). False when this copy runs:
    // it holds the lock and answers later copies.
    bool resolveDuplicateInstance(bool runningAsAgent, const QStringList &links);
    // After resolveDuplicateInstance: why this copy gave up, for the user; empty when it runs or gave way.
    QString giveUpMessage() const { return giveUpMessage_; }

    // What a "status" request is answered with (compact JSON); without it, a plain "ok".
    void setStatusReport(std::function<QByteArray()> report) { statusReport_ = std::move(report); }

    // For a bridge that answers no other copy, the headless `run`: takes the same per-user lock, without
    // listening, so a desktop copy and a headless bridge of one user never print with one pairing. False
    // (`giveUpMessage` says why) only when another bridge of this user holds it; a lock that cannot be had
    // at all is logged and the bridge runs. A bridge that will wait for the lock asks `quietly`: it says
    // itself that it waits, and the message would say it did not start.
    bool holdLockAlone(bool quietly = false);
    // Whether another process holds the lock now; a bridge waiting for it looks with this.
    bool isHeldByAnother();
    // The process that took the lock last, as it noted itself in the lock file; -1 when unknown.
    qint64 lockHolder() const { return _lockOwner(); }

    bool isListening() const;
    // Stops answering later copies, as a copy does that is quitting for a take-over. The lock stays held
    // until the process ends.
    void stopListening();

Q_SIGNALS:
    void activateRequested();
    void terminateRequested();
    void openUrlRequested(const QString &url);

private:
    enum class Lock { taken, held, failed };
    Lock _tryLock();
    qint64 _lockOwner() const;
    bool _lockOwnerIsHeadless() const;
    QString _alreadyRunning(qint64 owner) const;
    bool _giveUp(const QString &message);
    bool _listen();
    void _onConnection();
    void _onReadable(QLocalSocket *socket);

    QString runtimeFolder_;
    QString listenError_;
    Waits waits_;
    int lockFd_ = -1;
    bool locked_ = false;
    QString giveUpMessage_;
    QLocalServer *server_ = nullptr;
    std::function<QByteArray()> statusReport_;
};
