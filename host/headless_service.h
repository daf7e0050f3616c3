#pragma once

#include "bridge/core/log_sink.h"
#include "plugins/foreground_service/foreground_service.h"

#include <QString>

#include <functional>

// The background service of a headless run: its status line is "Status: <label>" on standard output and,
// under systemd, the unit's STATUS=; its messages to the foreground are printed too. Given a pairing hint,
// the status "Not paired" says how to pair: "Not paired: run <hint>".
class HeadlessService final : public ForegroundService {
public:
    explicit HeadlessService(std::function<void()> onStopRequested, QString pairingHint = {});

    QCoro::Task<bool> updateService(QString title, QString text) override;
    QCoro::Task<bool> stopService() override;
    void sendDataToMain(QVariantMap message) override;
    // Stopping, the bridge reports "Not paired" too: by then there is nothing to pair.
    void setPairingHint(QString hint) { pairingHint_ = std::move(hint); }

private:
    std::function<void()> onStopRequested_;
    QString pairingHint_;
    QString lastStatus_;
    bool ready_ = false;
};

// Writes one line to standard output at once; under systemd the journal files it with `severity`.
void printLine(const QString &line, LogSeverity severity = LogSeverity::info);
// Writes one line to standard error at once: what went wrong, apart from what the command reports.
void printError(const QString &line);
