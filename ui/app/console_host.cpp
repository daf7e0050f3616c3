/*
 * Turns the state of the runtime, the update service and the daemon into one fresh ConsoleInputs
 * and hands it to the screen. Each listener notification runs the whole rebuild, so nothing is
 * patched in place. User commands travel the other way, through callbacks placed in those inputs.
 * Dock visibility arrives asynchronously, so it is kept here between rebuilds.
 */
#include "console_host.h"

#include "bridge/app_health.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/runtime/bridge_shutdown.h"
#include "bridge/host_link/daemon.h"
#include "bridge/host_link/device_manufacturer.h"
#include "bridge/runtime/update_service.h"
#include "ui/screens/console_screen.h"

#include <QPointer>

ConsoleActions ConsoleActions::defaults()
{
    return {[] { return stopBridge(); }, [] { return quitBridge(); }, [] { return unpairBridge(); }};
}

ConsoleHost::ConsoleHost(BridgeRuntime &runtime, UpdateService &updates, Daemon &daemon, ConsoleActions actions,
                         std::function<void()> showPairing, QObject *parent)
    : ScreenPage(parent), runtime_(runtime), updates_(updates), daemon_(daemon), actions_(std::move(actions)),
      showPairing_(std::move(showPairing)), screen_(new ConsoleScreen(this))
{
    // Both callbacks hold a bare `this`, so the ids must be kept for dispose() to remove them.
    runtimeListener_ = runtime_.addListener([this] { _rebuild(); });
    updatesListener_ = updates_.addListener([this] { _rebuild(); });
    _rebuild();
    startUnawaited(_readDockIconVisible(), QStringLiteral("[bridge] Dock icon visibility"));
}

ConsoleHost::~ConsoleHost()
{
    // Covers a host destroyed while still shown; after an earlier dispose() this call returns at
    // once.
    dispose();
}

void ConsoleHost::dispose()
{
    // The shown flag doubles as the guard that lets the listeners be removed only once.
    if (!isShown())
        return;
    ScreenPage::dispose();
    runtime_.removeListener(runtimeListener_);
    updates_.removeListener(updatesListener_);
}

void ConsoleHost::_rebuild()
{
    if (!isShown())
        return;
    BridgeRuntime *runtime = &runtime_;
    const ConsoleActions actions = actions_;

    ConsoleInputs inputs;
    inputs.session = runtime_.currentSession();
    inputs.health = runtime_.health() + _updateHealth(updates_);
    inputs.onRefresh = [runtime] { return runtime->refresh(); };
    inputs.onUnpair = [this] { _unpair(); };
    inputs.statusLabel = runtime_.statusLabel();
    inputs.log = runtime_.log();
    inputs.guarantees = daemon_.guarantees();
    inputs.batteryWarning = batteryWarningFor(DeviceManufacturer::value());
    inputs.running = runtime_.isRunning();
    inputs.onStart = [runtime] { startUnawaited(runtime->start(), QStringLiteral("[bridge] start")); };
    inputs.onStop = [actions] { startUnawaited(actions.stop(), QStringLiteral("[bridge] stop")); };
    inputs.onQuit = [actions] { startUnawaited(actions.quit(), QStringLiteral("[bridge] quit")); };
    inputs.dockToggleLabel = QStringLiteral("Show in the Dock");
    // Empty until the daemon first answers, and the screen hides the switch for that long.
    inputs.dockIconVisible = dockIconVisible_;
    inputs.onDockIconVisibleChanged = [this](bool visible) {
        startUnawaited(_setDockIconVisible(visible), QStringLiteral("[bridge] Dock icon visibility"));
    };
    screen_->rebuild(std::move(inputs));
}

void ConsoleHost::_unpair()
{
    // The pairing page is requested without waiting for the unpairing to finish.
    startUnawaited(actions_.unpair(), QStringLiteral("[bridge] unpair"));
    if (showPairing_)
        showPairing_();
}

QCoro::Task<> ConsoleHost::_readDockIconVisible()
{
    QPointer<ConsoleHost> self(this);
    Daemon &daemon = daemon_;
    const bool visible = co_await daemon.isDockIconVisible();
    // During the await the host may have been deleted (null pointer) or merely taken off the stack
    // (not shown); both must be checked before touching members.
    if (!self || !self->isShown())
        co_return;
    self->dockIconVisible_ = visible;
    self->_rebuild();
}

QCoro::Task<> ConsoleHost::_setDockIconVisible(bool visible)
{
    QPointer<ConsoleHost> self(this);
    Daemon &daemon = daemon_;
    // The switch shows the requested value at once, then the daemon is asked again. If the user
    // turns the icon off but the daemon still reports it visible, the switch goes back to on.
    dockIconVisible_ = visible;
    _rebuild();
    co_await daemon.setDockIconVisible(visible);
    if (self)
        co_await self->_readDockIconVisible();
}
