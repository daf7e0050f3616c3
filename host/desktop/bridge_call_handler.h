#pragma once

#include "quit_handshake.h"

#include "embedding/method_channel.h"

#include <functional>

class KeepRunning;

// The host's answers to the logic library's calls on "quillbeam.bridge": the status text, Keep Running,
// the Dock (taskbar) icon and quitting. Any other method gets the not-implemented reply. Keep Running
// replies once its tools have run; the event loop goes on meanwhile.
class BridgeCallHandler {
public:
    struct Host {
        std::function<void(const QString &)> setStatusText; // tray tooltip and icon
        std::function<void(bool)> setKeepRunningChecked;    // the menu's check mark
        std::function<bool()> isDockIconVisible;
        std::function<bool(bool)> setDockIconVisible; // gives the visibility after the change
    };

    BridgeCallHandler(KeepRunning &keepRunning, QuitHandshake &quitHandshake, Host host);

    void handleBridgeCall(const MethodCall &call, MethodResult result);

private:
    QCoro::Task<> _enable(MethodResult result);
    QCoro::Task<> _disable(MethodResult result);

    KeepRunning &keepRunning_;
    QuitHandshake &quitHandshake_;
    Host host_;
};
