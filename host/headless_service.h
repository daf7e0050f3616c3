#pragma once

#include "bridge/core/log_sink.h"
#include "bridge/runtime/status_report.h"
#include "plugins/foreground_service/foreground_service.h"

#include <QString>

#include <functional>

// The background service of a headless run: its status line is "Status: <label>" on standard output and,
// under systemd, the unit's STATUS=; its messages to the foreground are printed too. Given a pairing hint,
// the status "Not paired" says how to pair: "Not paired: run <hint>".
//
// Under systemd the first status says READY=1. A reload shows "Reloading…" (RELOADING=1) until it ends,
// then READY=1 with the status it ended in; a stop shows "Stopping…" (STOPPING=1) and nothing after it, so
// the runtime that stops, whose label is then "Not paired", never reads as a lost pairing.
class HeadlessService final : public ForegroundService {
public:
    explicit HeadlessService(std::function<void()> onStopRequested, QString pairingHint = {});

    QCoro::Task<bool> updateService(QString title, QString text) override;
    QCoro::Task<bool> stopService() override;
    void sendDataToMain(QVariantMap message) override;

    void beginReload();
    void endReload();
    void beginStop();
    // A paired bridge that waits for another bridge of this user (process `holder`, -1 when unknown) to end.
    void showWaitingFor(qint64 holder);

    // What `status` reports while the bridge has no runtime.
    StatusWithoutRuntime statusWithoutRuntime() const;

    static constexpr char notPairedText[] = "Not paired";

private:
    void _show(const QString &text);

    std::function<void()> onStopRequested_;
    QString pairingHint_;
    QString lastLabel_;
    QString lastStatus_; // the label with the pairing hint, as shown
    // Held back while a reload runs, shown when it ends.
    QString pendingLabel_;
    StatusWithoutRuntime withoutRuntime_;
    int reloads_ = 0;
    bool stopping_ = false;
    bool ready_ = false;
};

// Writes one line to standard output at once; under systemd the journal files it with `severity`.
void printLine(const QString &line, LogSeverity severity = LogSeverity::info);
// Writes one line to standard error at once: what went wrong, apart from what the command reports.
void printError(const QString &line);
