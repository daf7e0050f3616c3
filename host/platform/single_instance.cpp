#include "single_instance.h"

#include "local_socket_peer.h"
#include "status_channel.h"
#include "system_log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Every line is "<version> <message>[ <percent-encoded argument>]"; every line is answered "ok <pid>", and
// "status" with the status report after it (status_channel.h).
constexpr char protocolVersion[] = "1";
constexpr qsizetype maxLineLength = 8192;

// Milliseconds on the system's monotonic clock, which every process on this computer shares.
qint64 monotonicNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void runEventLoopFor(std::chrono::milliseconds slice)
{
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

// A folder only this user can use: a real folder (not a link), owned by this user, that nobody else may
// write to or enter.
bool isPrivateFolder(const QString &path)
{
    struct stat info {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

int environmentMilliseconds(const char *name, std::chrono::milliseconds fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : static_cast<int>(fallback.count());
}

// One connection to the running copy: sends the request once connected and counts the answers.
class OwnerCall {
public:
    OwnerCall(const QString &socketPath, QByteArray request, qsizetype expectedAnswers)
        : request_(std::move(request)), expected_(expectedAnswers)
    {
        QObject::connect(&socket_, &QLocalSocket::connected, &socket_, [this] { _send(); });
        QObject::connect(&socket_, &QLocalSocket::readyRead, &socket_, [this] { _read(); });
        QObject::connect(&socket_, &QLocalSocket::disconnected, &socket_, [this] { closed_ = true; });
        QObject::connect(&socket_, &QLocalSocket::errorOccurred, &socket_, [this] {
            if (socket_.state() == QLocalSocket::UnconnectedState)
                closed_ = true;
        });
        socket_.connectToServer(socketPath);
        if (socket_.state() == QLocalSocket::UnconnectedState)
            closed_ = true;
    }

    // Nobody listens, the listener went away, or it is not this user's.
    bool isClosed() const { return closed_; }
    bool isAnswered() const { return answers_ >= expected_; }
    qint64 ownerProcessId() const { return ownerPid_; }
    // How long the request has been waiting for its answers.
    std::chrono::milliseconds waitingFor() const
    {
        return std::chrono::milliseconds(sentAt_ < 0 ? 0 : monotonicNow() - sentAt_);
    }

private:
    void _send()
    {
        if (!peerIsThisUser(socket_)) {
            systemLog(
                QStringLiteral("Single instance: %1 belongs to another user; ignoring it.").arg(socket_.serverName()));
            socket_.abort();
            closed_ = true;
            return;
        }
        socket_.write(request_);
        socket_.flush();
        sentAt_ = monotonicNow();
    }

    void _read()
    {
        while (socket_.canReadLine()) {
            const QByteArray line = socket_.readLine().trimmed();
            if (line.startsWith("ok "))
                ownerPid_ = line.mid(3).toLongLong();
            ++answers_;
        }
    }

    QLocalSocket socket_;
    QByteArray request_;
    qsizetype expected_;
    qsizetype answers_ = 0;
    qint64 ownerPid_ = -1;
    qint64 sentAt_ = -1;
    bool closed_ = false;
};

} // namespace

SingleInstance::Waits SingleInstance::Waits::fromEnvironment()
{
    Waits waits;
    waits.answer =
        std::chrono::milliseconds(environmentMilliseconds("QUILLBEAM_INSTANCE_ANSWER_WAIT_MS", waits.answer));
    waits.stalledOwner =
        std::chrono::milliseconds(environmentMilliseconds("QUILLBEAM_INSTANCE_OWNER_WAIT_MS", waits.stalledOwner));
    waits.takeOver =
        std::chrono::milliseconds(environmentMilliseconds("QUILLBEAM_INSTANCE_TAKEOVER_WAIT_MS", waits.takeOver));
    waits.quitting =
        std::chrono::milliseconds(environmentMilliseconds("QUILLBEAM_INSTANCE_QUIT_WAIT_MS", waits.quitting));
    return waits;
}

SingleInstance::SingleInstance(QString runtimeFolder, Waits waits, QObject *parent)
    : QObject(parent), runtimeFolder_(std::move(runtimeFolder)), waits_(waits)
{}

SingleInstance::~SingleInstance()
{
    stopListening();
    // Closing the file releases the lock; the process ending would too.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString SingleInstance::defaultRuntimeFolder()
{
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtimeFolder))
        return runtimeFolder;
    // Without a private runtime folder (no login session, or a shared one), a folder of this user's own.
    const QString fallback =
        QDir(QDir::tempPath()).filePath(QStringLiteral("%1.%2").arg(QLatin1String(bundleIdentifier)).arg(::getuid()));
    const QByteArray encoded = QFile::encodeName(fallback);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    // Someone else may have made it first: it is used only if it is this user's and private.
    return isPrivateFolder(fallback) ? fallback : QString();
}

QString SingleInstance::socketPath() const
{
    return QDir(runtimeFolder_).filePath(QLatin1String(bundleIdentifier) + QStringLiteral(".socket"));
}

QString SingleInstance::lockPath() const
{
    return QDir(runtimeFolder_).filePath(QLatin1String(bundleIdentifier) + QStringLiteral(".lock"));
}

bool SingleInstance::resolveDuplicateInstance(bool runningAsAgent, const QStringList &links)
{
    if (runtimeFolder_.isEmpty())
        return _giveUp(QStringLiteral("QuillBeam Bridge did not start: it found no folder that only you can use for "
                                      "its lock. Set XDG_RUNTIME_DIR to such a folder."));
    lockFd_ = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        return _giveUp(QStringLiteral("QuillBeam Bridge did not start: it cannot open its lock file %1 (%2).")
                           .arg(lockPath(), QString::fromLocal8Bit(std::strerror(errno))));

    QStringList messages;
    if (runningAsAgent) {
        // The running copy obeys only while this copy still waits: after it gave up, a copy that was
        // stalled must not quit on a request nobody follows up.
        const qint64 giveUpAt = monotonicNow() + waits_.takeOver.count();
        messages << QStringLiteral("terminate ") + QString::number(giveUpAt);
    } else {
        for (const QString &link : links)
            messages << QStringLiteral("open-url ") + QString::fromLatin1(QUrl::toPercentEncoding(link));
        messages << QStringLiteral("activate");
    }
    QByteArray request;
    for (const QString &message : messages)
        request += QByteArray(protocolVersion) + ' ' + message.toUtf8() + '\n';

    QDeadlineTimer deadline(runningAsAgent ? waits_.takeOver : waits_.stalledOwner);
    std::unique_ptr<OwnerCall> call;
    bool answered = false;
    bool toldWaiting = false;
    for (;;) {
        if (!answered) {
            if (!call || call->isClosed())
                call = std::make_unique<OwnerCall>(socketPath(), request, messages.size());
            if (call->isAnswered()) {
                if (!runningAsAgent)
                    return true;
                // The running copy now runs its quit handshake, which it accepted only if it ends before
                // this copy's wait does; its lock is free once it has gone. The wait is kept as promised,
                // with room for an exit that runs late.
                answered = true;
                deadline = QDeadlineTimer(std::max<qint64>(deadline.remainingTime(), 0) + waits_.afterAnswer.count());
                hostTrace(QStringLiteral("another copy agreed to quit; waiting for its lock"));
            }
        }
        // While a request waits for its first answer the lock is left alone, so an owner that answers is
        // always asked first.
        const bool unanswered = !answered && !call->isClosed() && call->waitingFor() >= waits_.answer;
        if (unanswered && !std::exchange(toldWaiting, true))
            hostTrace(QStringLiteral("the running copy does not answer; waiting for it"));
        if (answered || call->isClosed() || unanswered) {
            switch (_tryLock()) {
            case Lock::taken:
                call.reset();
                // A copy nobody can reach would be a second bridge for the next copy and could never be
                // taken over by the agent.
                if (!_listen())
                    return _giveUp(QStringLiteral("QuillBeam Bridge did not start: it cannot listen on %1 for "
                                                  "other copies (%2).")
                                       .arg(socketPath(), listenError_));
                return false;
            case Lock::failed:
                return _giveUp(QStringLiteral("QuillBeam Bridge did not start: it cannot lock %1 (%2).")
                                   .arg(lockPath(), QString::fromLocal8Bit(std::strerror(errno))));
            case Lock::held:
                // A headless bridge holds it: it never answers, and never gives way.
                if (_lockOwnerIsHeadless())
                    return _giveUp(_alreadyRunning(_lockOwner()));
                break;
            }
        }
        // An answer that came in during the last slice still counts.
        if (deadline.hasExpired() && (answered || !call->isAnswered()))
            break;
        runEventLoopFor(waits_.slice);
    }

    const qint64 owner = _lockOwner();
    const QString who =
        owner > 0 ? QStringLiteral("QuillBeam Bridge (process %1)").arg(owner) : QStringLiteral("QuillBeam Bridge");
    if (answered)
        return _giveUp(QStringLiteral("%1 was asked to quit for the copy that Keep Running started, but it has not "
                                      "finished; that copy did not start. The running copy goes on printing.")
                           .arg(who));
    if (_lockOwnerIsHeadless())
        return _giveUp(_alreadyRunning(owner));
    return _giveUp(QStringLiteral("%1 is already running but does not answer, so this copy did not start. Try again "
                                  "in a moment; if it keeps happening, end the running copy.")
                       .arg(who));
}

bool SingleInstance::isHeldByAnother()
{
    if (locked_ || runtimeFolder_.isEmpty())
        return false;
    if (lockFd_ < 0)
        lockFd_ = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        return false;
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EINTR;
    ::flock(lockFd_, LOCK_UN);
    return false;
}

bool SingleInstance::holdLockAlone(bool quietly)
{
    // Only another bridge keeps this one from running: a lock that cannot be had at all (no private folder,
    // an unwritable one) is noted, and a service on a locked-down machine still prints.
    const auto runUnlocked = [this](const QString &why) {
        systemLog(QStringLiteral("Single instance: running without the one-bridge lock: ") + why);
        return true;
    };
    if (runtimeFolder_.isEmpty())
        return runUnlocked(QStringLiteral("no folder only this user can use (set XDG_RUNTIME_DIR to one)."));
    if (lockFd_ < 0)
        lockFd_ = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
        return runUnlocked(
            QStringLiteral("cannot open %1 (%2).").arg(lockPath(), QString::fromLocal8Bit(std::strerror(errno))));
    switch (_tryLock()) {
    case Lock::taken: {
        // Tells a desktop copy that finds the lock held that no one will answer it, and why.
        const QByteArray kind("headless\n");
        const off_t end = ::lseek(lockFd_, 0, SEEK_END);
        if (end < 0 || ::pwrite(lockFd_, kind.constData(), static_cast<size_t>(kind.size()), end) != kind.size())
            systemLog(QStringLiteral("Single instance: cannot note this bridge's kind in %1.").arg(lockPath()));
        return true;
    }
    case Lock::held:
        if (quietly)
            giveUpMessage_ = _alreadyRunning(_lockOwner());
        else
            _giveUp(_alreadyRunning(_lockOwner()));
        return false;
    case Lock::failed:
        break;
    }
    return runUnlocked(
        QStringLiteral("cannot lock %1 (%2).").arg(lockPath(), QString::fromLocal8Bit(std::strerror(errno))));
}

QString SingleInstance::_alreadyRunning(qint64 owner) const
{
    const QString who = owner > 0 ? QStringLiteral("QuillBeam Bridge (process %1%2)")
                                        .arg(owner)
                                        .arg(_lockOwnerIsHeadless() ? QStringLiteral(", run --headless") : QString())
                                  : QStringLiteral("QuillBeam Bridge");
    return QStringLiteral("%1 is already running for this user, so this bridge did not start: two bridges would "
                          "print with one pairing. Use the running one, or end it first.")
        .arg(who);
}

bool SingleInstance::_lockOwnerIsHeadless() const
{
    QFile file(lockPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    file.readLine(32);
    return file.readLine(32).trimmed() == "headless";
}

SingleInstance::Lock SingleInstance::_tryLock()
{
    if (locked_)
        return Lock::taken;
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EINTR ? Lock::held : Lock::failed;
    locked_ = true;
    // For the message a later copy shows when this one stops answering.
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(lockFd_, 0) != 0 ||
        ::pwrite(lockFd_, pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size())
        systemLog(QStringLiteral("Single instance: cannot note this process in %1.").arg(lockPath()));
    return Lock::taken;
}

qint64 SingleInstance::_lockOwner() const
{
    QFile file(lockPath());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 pid = file.readLine(32).trimmed().toLongLong(&ok);
    return ok ? pid : -1;
}

bool SingleInstance::_giveUp(const QString &message)
{
    giveUpMessage_ = message;
    systemLog(QStringLiteral("Single instance: ") + message);
    return true;
}

bool SingleInstance::_listen()
{
    stopListening();
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
    // This copy holds the lock, so whatever socket file is there was left by a copy that has gone.
    QLocalServer::removeServer(socketPath());
    if (!server_->listen(socketPath())) {
        listenError_ = server_->errorString();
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
    if (server_)
        acceptSameUserConnections(*server_, this, [this](QLocalSocket *socket) { _onReadable(socket); });
}

void SingleInstance::_onReadable(QLocalSocket *socket)
{
    QStringList received;
    while (socket->canReadLine()) {
        const QString line = QString::fromUtf8(socket->readLine()).trimmed();
        const QString prefix = QLatin1String(protocolVersion) + QLatin1Char(' ');
        const QString message = line.startsWith(prefix) ? line.mid(prefix.size()) : QString();
        if (message == QStringLiteral("status") && statusReport_) {
            socket->write(statusAnswer(statusReport_()));
            continue;
        }
        socket->write(QByteArray("ok ") + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        if (line.startsWith(prefix))
            received << message;
    }
    if (!socket->canReadLine() && socket->bytesAvailable() > maxLineLength) {
        socket->abort();
        return;
    }
    socket->flush();
    for (const QString &message : received) {
        if (message == QStringLiteral("activate")) {
            Q_EMIT activateRequested();
        } else if (message.startsWith(QStringLiteral("terminate "))) {
            // A request read after its sender gave up (this copy was stalled) is not followed: that copy
            // has already exited, and quitting now would leave none.
            bool ok = false;
            const qint64 giveUpAt = message.mid(10).toLongLong(&ok);
            if (!ok || monotonicNow() >= giveUpAt) {
                systemLog(QStringLiteral("Single instance: ignoring a take-over request whose sender has given up."));
                continue;
            }
            // Read late (this copy was busy or stalled): quitting now would end after the sender gave up,
            // and leave no copy at all. The sender gives up instead, and this copy goes on.
            if (monotonicNow() + waits_.quitting.count() >= giveUpAt) {
                systemLog(QStringLiteral("Single instance: declining a take-over request read too late to quit "
                                         "before its sender gives up."));
                continue;
            }
            // This copy gives way: the next one must find no one here, even while the handshake runs.
            stopListening();
            Q_EMIT terminateRequested();
        } else if (message.startsWith(QStringLiteral("open-url "))) {
            Q_EMIT openUrlRequested(QUrl::fromPercentEncoding(message.mid(9).toLatin1()));
        }
    }
}
