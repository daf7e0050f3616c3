#include "escpos_status_reader.h"

#include "bridge/printing/printer_service.h"

#include <QTcpSocket>

#include <algorithm>

#include <sys/socket.h>

EscPosStatusReader::EscPosStatusReader(std::shared_ptr<Scheduler> scheduler, quint16 port, Duration answerLimit)
    : scheduler_(std::move(scheduler)), port_(port), answerLimit_(answerLimit)
{}

QCoro::Task<StatusReading> EscPosStatusReader::read(QString host, std::optional<QHostAddress> sourceAddress)
{
    const std::shared_ptr<Scheduler> scheduler = scheduler_;
    const Instant began = scheduler->monotonicNow();
    QTcpSocket socket;
    try {
        co_await openTcpConnection(socket, host, port_, sourceAddress, answerLimit_, scheduler);
    } catch (const TimeoutError &) {
        // A printer that takes longer than the limit to connect costs the limit on every ticket, as one
        // that does not answer does: it counts as a silence, so it is left alone after a few.
        co_return StatusReading(StatusReading::Outcome::noAnswer);
    } catch (const std::exception &) {
        co_return StatusReading(StatusReading::Outcome::notConnected);
    }

    QByteArray answers;
    const auto done = std::make_shared<CompletionState<void>>();
    // The waiting coroutine resumes in a later turn of the event loop: it destroys the socket, which must
    // not happen while the socket is still emitting.
    auto context = std::make_unique<QObject>();
    const auto finish = [receiver = context.get(), done] {
        QMetaObject::invokeMethod(
            receiver, [done] { done->succeed(); }, Qt::QueuedConnection);
    };
    QObject::connect(&socket, &QIODevice::readyRead, context.get(), [&] {
        answers += socket.readAll();
        if (answers.size() >= 3)
            finish();
    });
    QObject::connect(&socket, &QAbstractSocket::disconnected, context.get(), finish);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, context.get(), finish);
    const Duration left = answerLimit_ - scheduler->elapsedSince(began);
    const TimerHandle limit = scheduler->singleShot(std::max(left, Duration(0)), finish);
    socket.write(PrinterStatus::request());
    co_await CompletionAwaiter<void>(done);
    answers += socket.readAll();
    QObject::disconnect(&socket, nullptr, context.get(), nullptr);
    // This coroutine was resumed from a call queued on the context: it goes once that call has returned.
    context.release()->deleteLater();
    co_await _close(socket);

    if (const std::optional<PrinterStatus> status = PrinterStatus::fromAnswers(answers))
        co_return StatusReading(*status);
    // Fewer bytes than asked for, and none of them wrong: the printer did not (fully) answer in time.
    if (answers.size() < 3 && std::all_of(answers.begin(), answers.end(), PrinterStatus::isStatusByte))
        co_return StatusReading(StatusReading::Outcome::noAnswer);
    co_return StatusReading(StatusReading::Outcome::malformed);
}

QCoro::Task<> EscPosStatusReader::_close(QTcpSocket &socket)
{
    // A printer that serves one client at a time refuses the job's connection while this one is open, and
    // an abort may reach it after the job's connection attempt. The question ends in an orderly way
    // instead: the sending side is closed, and the printer's end of the connection is awaited, briefly.
    if (socket.state() == QAbstractSocket::ConnectedState && ::shutdown(int(socket.socketDescriptor()), SHUT_WR) == 0) {
        const auto ended = std::make_shared<CompletionState<void>>();
        auto context = std::make_unique<QObject>();
        const auto finish = [receiver = context.get(), ended] {
            QMetaObject::invokeMethod(
                receiver, [ended] { ended->succeed(); }, Qt::QueuedConnection);
        };
        QObject::connect(&socket, &QIODevice::readyRead, context.get(), [&socket] { socket.readAll(); });
        QObject::connect(&socket, &QAbstractSocket::disconnected, context.get(), finish);
        QObject::connect(&socket, &QAbstractSocket::errorOccurred, context.get(), finish);
        const TimerHandle limit = scheduler_->singleShot(closeLimit, finish);
        if (socket.state() == QAbstractSocket::ConnectedState)
            co_await CompletionAwaiter<void>(ended);
        QObject::disconnect(&socket, nullptr, context.get(), nullptr);
        context.release()->deleteLater();
    }
    // Nothing is owed to the printer on this connection.
    socket.abort();
}
