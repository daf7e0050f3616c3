#include "run_command.h"

#include "headless_service.h"
#include "pairing_watch.h"
#include "platform/single_instance.h"
#include "platform/status_channel.h"
#include "platform/system_service_user.h"
#include "platform/unix_signals.h"

#include "bridge/core/completion.h"
#include "bridge/main.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/host_link/bridge_task_handler.h"
#include "bridge/runtime/status_report.h"
#include "bridge/core/debug_output.h"
#include "plugins/sleep_inhibitor/platform_sleep_inhibitor.h"

#include <QTimer>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// How often a bridge that waits for another bridge of this user looks whether that one has ended.
constexpr auto lockLookInterval = 1s;

// What the status line of an unpaired bridge tells whoever looks at it (systemctl status, say).
QString pairingHint()
{
    return SystemServiceUser::isCurrentUser() ? QStringLiteral("sudo quillbeam_bridge pair --system --server URL CODE")
                                              : QStringLiteral("quillbeam_bridge pair --server URL CODE");
}

QVariantMap command(const char *name)
{
    return QVariantMap{{QStringLiteral("cmd"), QString::fromLatin1(name)}};
}

// systemd's reload (SIGHUP): the unit shows "Reloading…" until the new runtime is there.
QCoro::Task<> reload(BridgeTaskHandler &handler, HeadlessService &service)
{
    service.beginReload();
    co_await handler.onStart(QDateTime::currentDateTime(), QStringLiteral("reload"));
    service.endReload();
}

} // namespace

QCoro::Task<int> runHeadlessCommand(bool waitForPairing)
{
    // Made before any runtime, which takes it from its default collaborators; it connects on the first print.
    installProcessSleepInhibitor(platformSleepInhibitor(debugPrint));
    auto quitRequested = std::make_shared<CompletionState<void>>();
    UnixSignals unixSignals;
    HeadlessService service([quitRequested] { quitRequested->succeed(); }, waitForPairing ? pairingHint() : QString());
    // `quillbeam_bridge status` asks this bridge over its own socket. Without a runtime (unpaired, reloading,
    // waiting for another bridge) the service says what the bridge does.
    BridgeTaskHandler *reporting = nullptr;
    StatusListener statusListener(headlessStatusSocket(headlessStatusFolder()), [&reporting, &service] {
        return QByteArray::fromStdString(statusReport(reporting ? reporting->runtime.get() : nullptr,
                                                      QStringLiteral("headless"), service.statusWithoutRuntime())
                                             .dump());
    });
    const auto listenForStatus = [&statusListener] {
        if (!statusListener.listen())
            printLine(QStringLiteral("quillbeam_bridge status cannot ask this bridge: ") + statusListener.problem(),
                      LogSeverity::warning);
    };

    // One bridge per user, whichever kind: the desktop application holds the same lock. A bridge that only
    // waits to be paired takes it when a pairing appears, so it never stands in the way of the desktop
    // application that pairs this user. A paired bridge that may wait (the units') and finds the lock held
    // stays up, says so, and starts once the other bridge has ended; any other bridge gives up.
    SingleInstance oneBridge;
    bool holdsLock = false;
    QTimer lockLook;
    lockLook.setInterval(lockLookInterval);
    const auto takeLock = [&]() {
        if (holdsLock)
            return true;
        if (!oneBridge.holdLockAlone(waitForPairing)) {
            if (!waitForPairing) {
                printError(oneBridge.giveUpMessage());
            } else if (!lockLook.isActive()) {
                service.showWaitingFor(oneBridge.lockHolder());
                lockLook.start();
            }
            return false;
        }
        holdsLock = true;
        lockLook.stop();
        // Another headless bridge of this user may have answered on the same socket until now.
        if (!statusListener.isListening())
            listenForStatus();
        return true;
    };
    BridgeTaskHandler handler(service, [&takeLock]() -> std::shared_ptr<BridgeRuntime> {
        if (!takeLock())
            return nullptr;
        auto runtime = std::make_shared<BridgeRuntime>(defaultRuntimeCollaborators());
        QObject::connect(&runtime->activityLog(), &ActivityLog::lineAdded, runtime.get(), &printLine);
        return runtime;
    });
    reporting = &handler;
    // Only looks: the start that follows takes the lock, and only if the bridge is still paired by then.
    QObject::connect(&lockLook, &QTimer::timeout, &lockLook, [&lockLook, &oneBridge, &handler] {
        if (oneBridge.isHeldByAnother())
            return;
        lockLook.stop();
        handler.onReceiveData(command("reload"));
    });
    listenForStatus();
    QObject::connect(&unixSignals, &UnixSignals::terminateRequested, &unixSignals,
                     [quitRequested] { quitRequested->succeed(); });
    QObject::connect(&unixSignals, &UnixSignals::reloadRequested, &unixSignals, [&handler, &service] {
        printLine(QStringLiteral("Reloading the settings…"));
        startUnawaited(reload(handler, service), QStringLiteral("BridgeTaskHandler.reload"));
    });

    // No host embeds this process: the menu, resume and status-title wiring of the desktop start-up has
    // nothing to talk to, and the runtime is the background service's own (a reload replaces it).
    co_await prepareBridgeProcess();
    if (!waitForPairing && !takeLock())
        co_return 1;
    co_await handler.onStart(QDateTime::currentDateTime(), QStringLiteral("headless"));
    // Watches the settings until a pairing appears, then starts the bridge (SIGHUP does too).
    std::unique_ptr<PairingWatch> pairingWatch;
    if (!handler.runtime && !quitRequested->isDone()) {
        if (!waitForPairing) {
            printError(QStringLiteral("Pair this device first: quillbeam_bridge pair --server URL CODE"));
            co_return 1;
        }
        pairingWatch = std::make_unique<PairingWatch>([&handler, &lockLook] {
            if (handler.runtime)
                return false;
            // Waiting for the other bridge to end: the lock decides when to start, not the settings.
            if (!lockLook.isActive())
                handler.onReceiveData(command("reload"));
            return true;
        });
    }

    co_await CompletionAwaiter<void>(quitRequested);
    service.beginStop();
    lockLook.stop();
    printLine(QStringLiteral("Stopping: finishing the print queue…"));
    co_await handler.onDestroy();
    reporting = nullptr;
    co_return 0;
}
