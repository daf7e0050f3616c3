#pragma once

#include "bridge/runtime/bridge_runtime.h"
#include "plugins/foreground_service/foreground_service.h"

#include <QCoroTask>
#include <QDateTime>
#include <QVariant>

#include <functional>
#include <memory>

// Runs a bridge runtime of its own inside a background service: keeps the service's status line equal
// to the bridge status, reports to the foreground with small messages, and obeys "reload" and "stop".
class BridgeTaskHandler {
public:
    // Makes the runtime of a paired bridge; null when this process may not run one now (another bridge
    // of the same user holds the one-bridge lock), and the factory has said why.
    using RuntimeFactory = std::function<std::shared_ptr<BridgeRuntime>()>;

    BridgeTaskHandler(ForegroundService &service, RuntimeFactory runtimeFactory);

    QCoro::Task<> onStart(QDateTime startTime, QString starter);
    void onReceiveData(const QVariant &data);
    void onNotificationButtonPressed(const QString &id);
    QCoro::Task<> onDestroy();

    // The runtime while the bridge runs in the background; empty otherwise.
    std::shared_ptr<BridgeRuntime> runtime;

    static constexpr char stopButtonId[] = "stop_bridge";

private:
    QCoro::Task<> _start();
    QCoro::Task<> _teardown();
    QCoro::Task<> _stopRuntime();
    void _sendLog(const QString &text);
    void _sendRunning(bool value);
    QCoro::Task<> _notify(QString text);
    QCoro::Task<> _stopFromButton();

    ForegroundService &service_;
    RuntimeFactory runtimeFactory_;
    // Counts starts, so that of overlapping reloads only the newest keeps a runtime.
    int startGeneration_ = 0;
};
