#include "printer_service.h"

#include <QNetworkProxy>
#include <QObject>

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

// Hands all the bytes to the operating system; fails with the socket's error when the connection breaks
// first, and when the printer takes nothing for `stallLimit` (out of paper, lid open): a printer that stops
// reading must not hold the print queue for ever.
QCoro::Task<> writeAll(QTcpSocket &socket, const QByteArray &bytes, Duration stallLimit,
                       std::shared_ptr<Scheduler> scheduler)
{
    SocketOutcome outcome;
    TimerHandle stall;
    const auto armStall = [&] {
        stall = scheduler->singleShot(stallLimit, [&outcome, stallLimit] {
            outcome.fail(QStringLiteral("The printer took no data for %1 seconds")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(stallLimit).count()));
        });
    };
    QObject::connect(&socket, &QAbstractSocket::bytesWritten, outcome.context(), [&socket, &outcome, &armStall] {
        if (socket.bytesToWrite() == 0)
            outcome.succeed();
        else
            armStall();
    });
    armStall();
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, outcome.context(),
                     [&socket, &outcome] { outcome.fail(socket.errorString()); });
    QObject::connect(&socket, &QAbstractSocket::disconnected, outcome.context(), [&outcome] {
        outcome.fail(QStringLiteral("The printer closed the connection before the job was sent"));
    });
    if (socket.write(bytes) != bytes.size())
        outcome.fail(socket.errorString());
    co_await outcome.wait();
}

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
{
}

QCoro::Task<> LanPrinterService::send(QByteArray bytes)
{
    const QString target = host;
    QTcpSocket socket;
    try {
        co_await openTcpConnection(socket, target, port, sourceAddress, connectTimeout, scheduler_);
    } catch (const std::exception &error) {
        throw PrinterUnreachable(target, QString::fromUtf8(error.what()));
    }

    if (!bytes.isEmpty()) {
        try {
            co_await writeAll(socket, bytes, writeStallLimit, scheduler_);
        } catch (...) {
            socket.abort();
            throw;
        }
    }
    // Nothing is read from the printer: once the bytes are with the operating system the connection goes.
    socket.abort();
}

PrinterFactory makeLanPrinterFactory(std::shared_ptr<Scheduler> scheduler)
{
    return [scheduler](const QString &host, const std::optional<QHostAddress> &source) -> std::shared_ptr<PrinterTransport> {
        return std::make_shared<LanPrinterService>(host, LanPrinterService::defaultPort, source, scheduler);
    };
}
