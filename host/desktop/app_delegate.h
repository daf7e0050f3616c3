#pragma once

#include "quit_handshake.h"

#include "platform/memory_trim.h"

#include "embedding/method_channel.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class BridgeCallHandler;
class DesktopView;
class DockIcon;
class KeepRunning;
class LogicHost;
class QAction;
class SingleInstance;
class TrayItem;
class QWindow;
class SessionQuit;
class UnixSignals;
class WakeMonitor;

// The desktop application: its launch, the tray item and its menu, the main window, the Dock (taskbar)
// setting, Keep Running, the single-instance rule and the quit handshake, and the host end of the
// "quillbeam.bridge" channel. It holds no application logic: pairing, printing and the status all come
// from the logic library.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct LaunchOptions {
        bool runningAsAgent = false; // started with "--launchd-agent"
        QStringList links;           // "quillbeam:" links among the arguments
    };

    static constexpr char initialStatusText[] = "🖨 Bridge: Not paired";
    // How long a closed window keeps its view before both are released.
    static constexpr std::chrono::milliseconds viewReleaseDelay{30'000};

    explicit AppDelegate(LaunchOptions options, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence. False when this copy gave way to a running one and must exit at once.
    bool applicationDidFinishLaunching();

    // A terminate request from anywhere (menu, signal, take-over, logout).
    void requestTerminate() { quitHandshake_.requestTerminate(); }

    // Menu actions.
    void showWindow() { presentMainWindow(); }
    void startBridge() { _send(QStringLiteral("menu.start")); }
    void stopBridge() { _send(QStringLiteral("menu.stop")); }
    void toggleKeepRunning();
    void toggleShowInDock();
    void quit() { requestTerminate(); }

    void handleBridgeCall(const MethodCall &call, MethodResult result);
    bool setDockIconVisible(bool visible);
    void presentMainWindow();

private:
    void _startLogic();
    void _buildMainWindow();
    void _releaseMainWindow();
    void _applyDockPreference();
    void _observeSystemWake();
    void _setupStatusItem();
    void _setStatusText(const QString &text);
    void _send(const QString &method);
    QCoro::Task<> _toggleKeepRunning();

    LaunchOptions options_;
    std::unique_ptr<SingleInstance> singleInstance_;
    std::unique_ptr<LogicHost> logicHost_;
    // The main window with its view; loaded with the view library on the first "Show".
    std::unique_ptr<DesktopView> view_;
    // The pages of mapped files resident before the view was first built: the rest came with the view.
    std::unique_ptr<DockIcon> dockIcon_;
    std::unique_ptr<KeepRunning> keepRunning_;
    std::unique_ptr<WakeMonitor> wakeMonitor_;
    std::unique_ptr<SessionQuit> sessionQuit_;
    std::unique_ptr<UnixSignals> unixSignals_;
    std::unique_ptr<BridgeCallHandler> bridgeCallHandler_;

    TrayItem *statusItem = nullptr;
    std::optional<MethodChannel> bridgeChannel;
    QAction *keepRunningItem = nullptr;
    QAction *showInDockItem = nullptr;
    QPointer<QWindow> mainWindow;
    QList<QAction *> windowShortcutActions_;
    QTimer releaseTimer_;
    std::shared_ptr<Scheduler> scheduler_;
    QuitHandshake quitHandshake_;
};
