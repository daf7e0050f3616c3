#include "main.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/runtime/bridge_shutdown.h"
#include "bridge/host_link/daemon.h"
#include "bridge/host_link/device_manufacturer.h"
#include "bridge/settings/settings_store.h"
#include "bridge/runtime/update_service.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Hears the application return to the foreground.
struct ApplicationLifecycleListener {
    explicit ApplicationLifecycleListener(std::function<void()> resume) : onResume(std::move(resume)) {}
    std::function<void()> onResume;
};

enum class ApplicationState { unknown, active, inactive };
ApplicationState applicationState = ApplicationState::unknown;

// Objects that live as long as the process; entries are never removed.
std::vector<std::shared_ptr<ApplicationLifecycleListener>> _retained;

const QString purgedLine = QStringLiteral("[bridge] purged legacy printer-token settings");

} // namespace

BridgeParts BridgeParts::standard()
{
    return BridgeParts(BridgeRuntime::instance(), Daemon::instance(), UpdateService::instance());
}

void setApplicationActive(bool active)
{
    const ApplicationState previous =
        std::exchange(applicationState, active ? ApplicationState::active : ApplicationState::inactive);
    if (!active || previous != ApplicationState::inactive)
        return;
    // A copy: a resume handler may add listeners.
    const auto listeners = _retained;
    for (const auto &listener : listeners)
        listener->onResume();
}

QCoro::Task<bool> prepareBridgeProcess()
{
    const bool purged = co_await SettingsStore::purgeLegacyKeys();
    DeviceManufacturer::load();
    if (purged)
        debugPrint(purgedLine);
    co_return purged;
}

QCoro::Task<bool> bridgeMain()
{
    co_return co_await bridgeMain(BridgeParts::standard());
}

QCoro::Task<bool> bridgeMain(BridgeParts parts)
{
    // Legacy keys go before anything else reads the settings.
    const bool purged = co_await SettingsStore::purgeLegacyKeys();

    BridgeRuntime &runtime = parts.runtime;
    Daemon &daemon = parts.daemon;
    UpdateService &updates = parts.updates;
    // Handlers that outlive start-up reach the runtime through a guard: a runtime other than the process's
    // own (in tests) may go away first.
    const QPointer<BridgeRuntime> guarded(&runtime);

    // In place before the host channel opens and before anything can start the runtime, so every status
    // change reaches the host.
    runtime.setOnStatusChanged([&daemon](BridgeStatus status) {
        startUnawaited(daemon.publish(status), QStringLiteral("MacosDaemon.publish"));
    });

    // Named, not built inside the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    Daemon::Callback onMenuQuit = [guarded, &daemon] {
        if (guarded)
            startUnawaited(quitBridge(*guarded, daemon), QStringLiteral("[bridge] quit"));
    };
    Daemon::Callback onMenuStart = [guarded] {
        if (guarded)
            startUnawaited(guarded->start(), QStringLiteral("[bridge] start"));
    };
    Daemon::Callback onMenuStop = [guarded] {
        if (guarded)
            startUnawaited(stopBridge(*guarded), QStringLiteral("[bridge] stop"));
    };
    Daemon::Callback onSystemWake = [guarded] {
        if (guarded)
            startUnawaited(guarded->onWake(), QStringLiteral("[bridge] wake"));
    };
    co_await daemon.init(std::move(onMenuQuit), std::move(onMenuStart), std::move(onMenuStop), std::move(onSystemWake));

    DeviceManufacturer::load();

    // The update gate: an update that is ready installs only while nothing prints.
    runtime.addListener([guarded, &updates] {
        if (!guarded)
            return;
        startUnawaited(updates.installWhenIdle([guarded] {
            return guarded && guarded->currentStatus() == BridgeStatus::idle && !guarded->isDraining();
        }),
                       QStringLiteral("[bridge] update"));
    });

    _retained.push_back(std::make_shared<ApplicationLifecycleListener>([guarded] {
        if (guarded)
            startUnawaited(guarded->onWake(), QStringLiteral("[bridge] resume"));
    }));

    const bool paired = co_await SettingsStore::isPaired();
    if (purged)
        debugPrint(purgedLine);

    if (paired && co_await SettingsStore::autoStart())
        startUnawaited(runtime.start(), QStringLiteral("[bridge] start"));
    else
        startUnawaited(daemon.publish(BridgeStatus::notPaired), QStringLiteral("MacosDaemon.publish"));
    co_return paired;
}
