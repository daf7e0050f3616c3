#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/printing/printer_status_reader.h"

#include <chrono>

class QTcpSocket;
#include <memory>

// Asks over the raw printing port with DLE EOT 1, 2 and 4 and reads one byte back for each. The whole
// exchange, connection included, is bounded, so a printer that keeps quiet costs at most `answerLimit`.
class EscPosStatusReader final : public PrinterStatusReader {
public:
    EscPosStatusReader(std::shared_ptr<Scheduler> scheduler, quint16 port = defaultPort,
                       Duration answerLimit = defaultAnswerLimit);

    QCoro::Task<StatusReading> read(QString host, std::optional<QHostAddress> sourceAddress) override;

    static constexpr quint16 defaultPort = 9100;
    static constexpr Duration defaultAnswerLimit = std::chrono::milliseconds(300);
    // How long the end of the question waits for the printer to close its side.
    static constexpr Duration closeLimit = std::chrono::milliseconds(200);

private:
    QCoro::Task<> _close(QTcpSocket &socket);

    std::shared_ptr<Scheduler> scheduler_;
    quint16 port_;
    Duration answerLimit_;
};
