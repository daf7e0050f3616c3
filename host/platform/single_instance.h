#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QLocalServer;
class QLocalSocket;

// One running copy of the desktop application per user. The running copy listens on a local socket named
// after the bundle identifier; a later copy connects first and either gives way (sending "activate" and
// its links) or, when the system started it as the agent, takes over (sending "terminate"). A socket file
// nobody answers on is stale and is replaced. Both ends check that the peer runs as the same user.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr char bundleIdentifier[] = "com.quillbeam.quillbeamBridge";

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/com.quillbeam.quillbeamBridge.socket, or one per user id in the temporary folder.
    static QString defaultSocketPath();

    // Step 1 of the launch. True when this copy gives way: the running copy has been brought forward and
    // given `links`, and the caller ends its launch. False when this copy runs: it now answers later
    // copies (after a take-over it first waited, at most `takeOverWait`, for the old copy to exit).
    bool resolveDuplicateInstance(bool runningAsAgent, const QStringList &links);

    bool isListening() const;
    // Stops answering later copies, as a copy does that is quitting for a take-over.
    void stopListening();

    std::chrono::milliseconds takeOverWait{5000};
    std::chrono::milliseconds takeOverSlice{100};
    std::chrono::milliseconds answerWait{3000};

Q_SIGNALS:
    void activateRequested();
    void terminateRequested();
    void openUrlRequested(const QString &url);

private:
    // Sends the messages to the running copy; its process id, or -1 when nobody (of this user) answered.
    qint64 _tell(const QStringList &messages);
    bool _listen();
    void _onConnection();
    void _onReadable(QLocalSocket *socket);

    QString socketPath_;
    QLocalServer *server_ = nullptr;
};
