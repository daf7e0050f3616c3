#include "bridge_shutdown.h"

#include "bridge/runtime/bridge_runtime.h"
#include "bridge/host_link/daemon.h"

QCoro::Task<> stopBridge()
{
    co_await stopBridge(BridgeRuntime::instance());
}

QCoro::Task<> quitBridge()
{
    co_await quitBridge(BridgeRuntime::instance(), Daemon::instance());
}

QCoro::Task<> stopBridge(BridgeRuntime &runtime)
{
    co_await runtime.stop();
}

QCoro::Task<> quitBridge(BridgeRuntime &runtime, Daemon &daemon)
{
    co_await stopBridge(runtime);
    // A pairing that ended while its ticket still printed is revoked now: nobody holds its credential later.
    co_await runtime.endPairingsNow();
    co_await daemon.quitApplication();
}

QCoro::Task<> unpairBridge()
{
    co_await BridgeRuntime::instance().unpair();
    co_await Daemon::instance().disablePersistence();
}
