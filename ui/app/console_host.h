#pragma once

#include "ui/app/screen_page.h"
#include "ui/screens/console_screen.h"

#include <QCoroTask>

#include <functional>
#include <optional>

class BridgeRuntime;
class Daemon;
class UpdateService;

// The user's commands that bring the bridge to rest; production uses stopBridge, quitBridge and unpairBridge.
struct ConsoleActions {
    std::function<QCoro::Task<>()> stop;
    std::function<QCoro::Task<>()> quit;
    std::function<QCoro::Task<>()> unpair;

    static ConsoleActions defaults();
};

// Feeds the console from the runtime and the update service: every change notification of either rebuilds
// it. Supplies the console's actions and keeps the one thing the engine does not: whether the Dock icon is
// visible, as the host last reported it.
class ConsoleHost : public ScreenPage {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by BridgeApp")
    Q_PROPERTY(ConsoleScreen *screen READ screen CONSTANT)
public:
    // `showPairing` makes a pairing screen the only page (the route "/pair").
    ConsoleHost(BridgeRuntime &runtime, UpdateService &updates, Daemon &daemon, ConsoleActions actions,
                std::function<void()> showPairing, QObject *parent = nullptr);
    ~ConsoleHost() override;

    QString kind() const override { return QStringLiteral("console"); }
    void dispose() override;

    ConsoleScreen *screen() const { return screen_; }
    std::optional<bool> dockIconVisible() const { return dockIconVisible_; }

    QCoro::Task<> _readDockIconVisible();
    QCoro::Task<> _setDockIconVisible(bool visible);

private:
    void _rebuild();
    void _unpair();

    BridgeRuntime &runtime_;
    UpdateService &updates_;
    Daemon &daemon_;
    ConsoleActions actions_;
    std::function<void()> showPairing_;
    ConsoleScreen *screen_;
    std::optional<bool> dockIconVisible_;
    quint64 runtimeListener_ = 0;
    quint64 updatesListener_ = 0;
};
