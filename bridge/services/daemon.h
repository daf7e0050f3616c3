#pragma once

#include "bridge/services/bridge_status.h"

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class MethodChannel;

// What the host guarantees about keeping the bridge alive, as the console lists it.
struct DaemonGuarantees {
    bool startsWithApp = true;
    bool survivesWindowClose = true;
    bool startsAtLogin = true;
    bool restartsAfterCrash = true;
    QString note;
};

// The logic library's client of the host: status text, Keep Running, Dock icon and quitting. No call
// ever fails: each one that the host cannot answer writes one debug line and takes its fall-back.
class Daemon {
public:
    using Callback = std::function<void()>;

    virtual ~Daemon() = default;

    // The process-wide daemon client; without a host channel every call takes its fall-back.
    static Daemon &instance();

    virtual QCoro::Task<> init(Callback onMenuQuit, Callback onMenuStart, Callback onMenuStop,
                               Callback onSystemWake) = 0;
    virtual QCoro::Task<> publish(BridgeStatus status) = 0;
    virtual QCoro::Task<bool> enablePersistence() = 0;
    virtual QCoro::Task<> disablePersistence() = 0;
    virtual QCoro::Task<bool> isDockIconVisible() = 0;
    virtual QCoro::Task<> setDockIconVisible(bool visible) = 0;
    virtual QCoro::Task<> quitApplication() = 0;
    virtual DaemonGuarantees guarantees() const = 0;
};

// The daemon over the "quillbeam.bridge" channel. Stateless apart from the channel it talks through.
class MacosDaemon final : public Daemon {
public:
    // Without a channel (a headless run) no host listens and every call takes its fall-back.
    explicit MacosDaemon(std::shared_ptr<MethodChannel> channel = nullptr);

    QCoro::Task<> init(Callback onMenuQuit, Callback onMenuStart, Callback onMenuStop, Callback onSystemWake) override;
    QCoro::Task<> publish(BridgeStatus status) override;
    QCoro::Task<bool> enablePersistence() override;
    QCoro::Task<> disablePersistence() override;
    QCoro::Task<bool> isDockIconVisible() override;
    QCoro::Task<> setDockIconVisible(bool visible) override;
    QCoro::Task<> quitApplication() override;
    DaemonGuarantees guarantees() const override { return {}; }

    // "🖨 Bridge: " + the status label.
    static QString statusText(BridgeStatus status);

private:
    // Sends one call; a failure is written as "MacosDaemon.<operation>: <error>" and gives nothing.
    QCoro::Task<std::optional<QVariant>> _call(QString operation, QString method, QVariant argument = {});

    std::shared_ptr<MethodChannel> channel_;
};

// The warning for phone makers whose battery savers stop background apps, or nothing.
std::optional<QString> batteryWarningFor(const QString &manufacturer);
