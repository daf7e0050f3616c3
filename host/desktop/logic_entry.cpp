/*
 * Runs the logic library's start-up for the host and answers two later questions, the pairing at
 * that moment and the current status.
 */
#include "logic_entry.h"

#include "bridge/main.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/runtime/status_report.h"

#ifdef QUILLBEAM_HAVE_UI
#include "ui/app/bridge_app.h"
#include "ui/app/ui_start.h"
#endif

namespace {

bool &startedPaired()
{
    // Stays false until the start-up coroutine has finished.
    static bool paired = false;
    return paired;
}

} // namespace

QCoro::Task<> logicStart()
{
#ifdef QUILLBEAM_HAVE_UI
    co_await uiStart();
    // A null uiApp() counts as not paired.
    startedPaired() = uiApp() && uiApp()->paired;
#else
    startedPaired() = co_await bridgeMain();
#endif
}

bool logicStartedPaired()
{
    return startedPaired();
}

QByteArray logicStatusReport()
{
    // The engine the logic library's start-up runs is the process's runtime.
    return QByteArray::fromStdString(statusReport(&BridgeRuntime::instance(), QStringLiteral("desktop")).dump());
}
