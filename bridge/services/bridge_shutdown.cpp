/*
 * Awaits the runtime's part before the daemon's, so an exception from the runtime skips the quit
 * or persistence call after it.
 */
#include "bridge_shutdown.h"

#include "bridge/services/bridge_runtime.h"
#include "bridge/services/daemon.h"

QCoro::Task<> stopBridge()
{
    co_await BridgeRuntime::instance().stop();
}

QCoro::Task<> quitBridge()
{
    co_await stopBridge();
    co_await Daemon::instance().quitApplication();
}

QCoro::Task<> unpairBridge()
{
    co_await BridgeRuntime::instance().unpair();
    co_await Daemon::instance().disablePersistence();
}
