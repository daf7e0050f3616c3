#include "printer_service.h"

#include <QNetworkProxy>
#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

namespace {

// The outcome of waiting on a socket, decided inside the socket's signal handlers (the first decision
// wins). The waiting coroutine resumes in a later turn of the event loop, because it may destroy the
// socket, which must not happen while the socket is still emitting.
class SocketOutcome {
public:
    SocketOutcome() : state_(std::make_shared<CompletionState<void>>()) {}
    SocketOutcome(const SocketOutcome &) = delete;
    SocketOutcome &operator=(const SocketOutcome &) = delete;

    // Receiver of the socket connections: they end with this object.
    QObject *context() { return &context_; }

    // Each returns whether it made the decision.
    bool succeed()
    {
        if (!decide())
            return false;
        post([state = state_] { state->succeed(); });
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (!decide())
            return false;
        post([state = state_, error] { state->fail(error); });
        return true;
    }

    bool fail(const QString &text) { return fail(std::make_exception_ptr(std::runtime_error(text.toStdString()))); }

    CompletionAwaiter<void> wait() const { return CompletionAwaiter<void>(state_); }

private:
    bool decide()
    {
        if (decided_)
            return false;
        decided_ = true;
        return true;
    }

    void post(std::function<void()> resume)
    {
        QMetaObject::invokeMethod(&context_, std::move(resume), Qt::QueuedConnection);
    }

    std::shared_ptr<CompletionState<void>> state_;
    QObject context_;
    bool decided_ = false;
};

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Bytes sent on the connection that the printer's TCP has not acknowledged yet; none where the system
// cannot say.
std::optional<qint64> unacknowledgedBytes(int fd)
{
#if defined(SIOCOUTQ)
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0)
        return queued;
#elif defined(SO_NWRITE)
    int queued = 0;
    socklen_t length = sizeof queued;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &length) == 0)
        return queued;
#else
    Q_UNUSED(fd);
#endif
    return std::nullopt;
}

// The open connection on a descriptor of its own. Qt's socket reports a reset by the printer as an
// orderly end of the stream, and the end of a job has to tell the two apart.
class PrinterConnection {
public:
    explicit PrinterConnection(int fd) : fd_(fd)
    {
#if defined(SO_NOSIGPIPE)
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~PrinterConnection()
    {
        ::close(fd_);
    }
    PrinterConnection(const PrinterConnection &) = delete;
    PrinterConnection &operator=(const PrinterConnection &) = delete;

    // Hands all the bytes to the operating system; fails with the system's error when the connection
    // breaks first, and when the printer takes nothing for `stallLimit` (out of paper, lid open): a printer
    // that stops reading must not hold the print queue for ever.
    QCoro::Task<> writeAll(QByteArray bytes, Duration stallLimit, std::shared_ptr<Scheduler> scheduler)
    {
        SocketOutcome outcome;
        QSocketNotifier writable(qintptr(fd_), QSocketNotifier::Write);
        TimerHandle stall;
        const auto armStall = [&] {
            stall = scheduler->singleShot(stallLimit, [&outcome, &writable, stallLimit] {
                writable.setEnabled(false);
                outcome.fail(QStringLiteral("The printer took no data for %1 seconds")
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(stallLimit).count()));
            });
        };
        qsizetype offset = 0;
        const auto pump = [&] {
            bool progressed = false;
            while (offset < bytes.size()) {
                const ssize_t sent = ::send(fd_, bytes.constData() + offset, size_t(bytes.size() - offset), sendFlags);
                if (sent > 0) {
                    offset += sent;
                    progressed = true;
                    continue;
                }
                if (sent < 0 && errno == EINTR)
                    continue;
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                writable.setEnabled(false);
                outcome.fail(QStringLiteral("Writing to the printer failed: ") + systemError(sent < 0 ? errno : EPIPE));
                return;
            }
            if (offset == bytes.size()) {
                writable.setEnabled(false);
                stall.reset();
                outcome.succeed();
            } else if (progressed) {
                armStall();
            }
        };
        QObject::connect(&writable, &QSocketNotifier::activated, outcome.context(), pump);
        armStall();
        pump();
        co_await outcome.wait();
    }

    // Ends the job as a print spooler's raw-socket backend does: the sending side is closed, so the printer
    // reads the end of the job, and the connection stays open until the printer closes its side. What the
    // printer sends meanwhile is read and dropped, so the end never turns into a reset that throws away
    // bytes still on their way. A reset before the printer's close fails the job. A printer that never
    // closes first has taken the job once its TCP acknowledged every byte, looked at every `settleCheck`;
    // while that count still shrinks the printer is still taking the job, and only `stallLimit` without
    // progress fails it.
    QCoro::Task<> finish(Duration settleCheck, Duration stallLimit, std::shared_ptr<Scheduler> scheduler)
    {
        if (::shutdown(fd_, SHUT_WR) != 0)
            throw std::runtime_error(
                (QStringLiteral("Writing to the printer failed: ") + systemError(errno)).toStdString());
        SocketOutcome outcome;
        QSocketNotifier readable(qintptr(fd_), QSocketNotifier::Read);
        const auto readAndDrop = [&] {
            char buffer[4096];
            for (;;) {
                const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
                if (received > 0)
                    continue;
                if (received < 0 && errno == EINTR)
                    continue;
                if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                readable.setEnabled(false);
                if (received == 0)
                    outcome.succeed();
                else if (errno == ECONNRESET)
                    outcome.fail(QStringLiteral("The printer reset the connection before it had taken the whole job"));
                else
                    outcome.fail(QStringLiteral("The printer connection failed: ") + systemError(errno));
                return;
            }
        };
        QObject::connect(&readable, &QSocketNotifier::activated, outcome.context(), readAndDrop);

        std::optional<qint64> left = unacknowledgedBytes(fd_);
        Duration withoutProgress{0};
        const TimerHandle check = scheduler->periodic(settleCheck, [&] {
            const std::optional<qint64> now = unacknowledgedBytes(fd_);
            if (!now || *now == 0) {
                outcome.succeed();
                return;
            }
            withoutProgress = left && *now < *left ? Duration(0) : withoutProgress + settleCheck;
            left = now;
            if (withoutProgress >= stallLimit) {
                outcome.fail(QStringLiteral("The printer took no data for %1 seconds")
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(stallLimit).count()));
            }
        });
        readAndDrop();
        co_await outcome.wait();
    }

private:
#if defined(MSG_NOSIGNAL)
    static constexpr int sendFlags = MSG_NOSIGNAL;
#else
    static constexpr int sendFlags = 0;
#endif
    int fd_;
};

} // namespace

QCoro::Task<> openTcpConnection(QTcpSocket &socket, QString host, quint16 port, std::optional<QHostAddress> source,
                                Duration timeout, std::shared_ptr<Scheduler> scheduler)
{
    // Printers are on the local network: a proxy configured for web traffic must not carry their jobs.
    socket.setProxy(QNetworkProxy::NoProxy);
    const bool binds = source && !source->isNull() && *source != QHostAddress(QHostAddress::AnyIPv4);
    if (binds && !socket.bind(*source))
        throw std::runtime_error(socket.errorString().toStdString());

    SocketOutcome outcome;
    QObject::connect(&socket, &QAbstractSocket::connected, outcome.context(), [&outcome] { outcome.succeed(); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, outcome.context(),
                     [&socket, &outcome] { outcome.fail(socket.errorString()); });
    // The socket keeps trying on its own after a time-out, so the attempt is aborted here.
    const TimerHandle timer = scheduler->singleShot(timeout, [&socket, &outcome, timeout] {
        if (outcome.fail(std::make_exception_ptr(TimeoutError(timeout))))
            socket.abort();
    });
    socket.connectToHost(host, port);
    co_await outcome.wait();
}

LanPrinterService::LanPrinterService(QString host_, quint16 port_, std::optional<QHostAddress> sourceAddress_,
                                     std::shared_ptr<Scheduler> scheduler)
    : host(std::move(host_)), port(port_), sourceAddress(std::move(sourceAddress_)), scheduler_(std::move(scheduler))
{}

QCoro::Task<> LanPrinterService::send(QByteArray bytes, BeforeFirstByte beforeFirstByte)
{
    const QString target = host;
    QTcpSocket socket;
    try {
        co_await openTcpConnection(socket, target, port, sourceAddress, connectTimeout, scheduler_);
    } catch (const std::exception &error) {
        throw PrinterUnreachable(target, QString::fromUtf8(error.what()));
    }
    if (beforeFirstByte) {
        // Awaited on a statement of its own: g++ 12 mishandles co_await inside && and ||.
        const bool go = co_await beforeFirstByte();
        if (!go) {
            socket.abort();
            throw JobNotStarted("The job was stopped before it was sent to the printer.");
        }
    }

    // The connection goes on on a descriptor of its own; Qt's socket lets go of its one.
    const int fd = ::fcntl(int(socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(
            (QStringLiteral("The printer connection failed: ") + systemError(errno)).toStdString());
    socket.abort();
    PrinterConnection connection(fd);
    if (!bytes.isEmpty())
        co_await connection.writeAll(bytes, writeStallLimit, scheduler_);
    co_await connection.finish(closeWait, writeStallLimit, scheduler_);
}

PrinterFactory makeLanPrinterFactory(std::shared_ptr<Scheduler> scheduler)
{
    return [scheduler](const QString &host,
                       const std::optional<QHostAddress> &source) -> std::shared_ptr<PrinterTransport> {
        return std::make_shared<LanPrinterService>(host, LanPrinterService::defaultPort, source, scheduler);
    };
}
