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
#include "bridge/services/bridge_task_handler.h"
#include "bridge/services/status_report.h"
#include "bridge/core/debug_output.h"
#include "plugins/sleep_inhibitor/platform_sleep_inhibitor.h"

namespace {

// What the status line of an unpaired bridge tells whoever looks at it (systemctl status, say).
QString pairingHint()
{
    return SystemServiceUser::isCurrentUser() ? QStringLiteral("sudo quillbeam_bridge pair --system --server URL CODE")
                                              : QStringLiteral("quillbeam_bridge pair --server URL CODE");
}

} // namespace

QCoro::Task<int> runHeadlessCommand(bool waitForPairing)
{
    // Made before any runtime, which takes it from its default collaborators; it connects on the first print.
    installProcessSleepInhibitor(platformSleepInhibitor(debugPrint));
    auto quitRequested = std::make_shared<CompletionState<void>>();
    UnixSignals unixSignals;
    HeadlessService service([quitRequested] { quitRequested->succeed(); }, waitForPairing ? pairingHint() : QString());
    BridgeTaskHandler handler(service, [] {
        auto runtime = std::make_shared<BridgeRuntime>(defaultRuntimeCollaborators());
        QObject::connect(&runtime->activityLog(), &ActivityLog::lineAdded, runtime.get(), &printLine);
        return runtime;
    });
    // `quillbeam_bridge status` asks this bridge over its own socket; a reload answers "starting" until the
    // new runtime is there.
    StatusListener statusListener(headlessStatusSocket(headlessStatusFolder()), [&handler] {
        return QByteArray::fromStdString(statusReport(handler.runtime.get(), QStringLiteral("headless")).dump());
    });
    if (!statusListener.listen())
        printLine(QStringLiteral("quillbeam_bridge status cannot ask this bridge: ") + statusListener.problem(),
                  LogSeverity::warning);
    QObject::connect(&unixSignals, &UnixSignals::terminateRequested, &unixSignals,
                     [quitRequested] { quitRequested->succeed(); });
    QObject::connect(&unixSignals, &UnixSignals::reloadRequested, &unixSignals, [&handler] {
        printLine(QStringLiteral("Reloading the settings…"));
        handler.onReceiveData(QVariantMap{{QStringLiteral("cmd"), QStringLiteral("reload")}});
    });

    // No host embeds this process: the menu, resume and status-title wiring of the desktop start-up has
    // nothing to talk to, and the runtime is the background service's own (a reload replaces it).
    co_await prepareBridgeProcess();
    // One bridge per user, whichever kind: the desktop application holds the same lock.
    SingleInstance oneBridge;
    if (!oneBridge.holdLockAlone()) {
        printError(oneBridge.giveUpMessage());
        co_return 1;
    }
    co_await handler.onStart(QDateTime::currentDateTime(), QStringLiteral("headless"));
    // Watches the settings until a pairing appears, then starts the bridge (SIGHUP does too).
    std::unique_ptr<PairingWatch> pairingWatch;
    if (!handler.runtime && !quitRequested->isDone()) {
        if (!waitForPairing) {
            printError(QStringLiteral("Pair this device first: quillbeam_bridge pair --server URL CODE"));
            co_return 1;
        }
        pairingWatch = std::make_unique<PairingWatch>([&handler] {
            if (handler.runtime)
                return false;
            handler.onReceiveData(QVariantMap{{QStringLiteral("cmd"), QStringLiteral("reload")}});
            return true;
        });
    }

    co_await CompletionAwaiter<void>(quitRequested);
    printLine(QStringLiteral("Stopping: finishing the print queue…"));
    service.setPairingHint({});
    co_await handler.onDestroy();
    co_return 0;
}
