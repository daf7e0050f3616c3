/*
 * Matches each call from the logic library by method name and answers it through KeepRunning, the
 * quit handshake or the Host callbacks. Quick answers are given on the spot; enabling and
 * disabling Keep Running move the reply into a coroutine that answers after its await and then
 * updates the menu's check mark.
 */
#include "bridge_call_handler.h"

#include "platform/keep_running.h"
#include "platform/system_log.h"

#include "bridge/core/start_unawaited.h"

// Both references are kept, not copied, so their objects must outlive this handler.
BridgeCallHandler::BridgeCallHandler(KeepRunning &keepRunning, QuitHandshake &quitHandshake, Host host)
    : keepRunning_(keepRunning), quitHandshake_(quitHandshake), host_(std::move(host))
{}

void BridgeCallHandler::handleBridgeCall(const MethodCall &call, MethodResult result)
{
    const QString &method = call.method;
    hostTrace(QStringLiteral("received ") + method);
    if (method == QStringLiteral("setStatus")) {
        // A text that is not one changes nothing; the reply is null either way.
        if (call.argument.isString())
            host_.setStatusText(call.argument.toString());
        result.success();
    } else if (method == QStringLiteral("daemon.enable")) {
        // Moving the reply into the coroutine keeps it alive after this function returns.
        startUnawaited(_enable(std::move(result)), QStringLiteral("host daemon.enable"));
    } else if (method == QStringLiteral("daemon.disable")) {
        startUnawaited(_disable(std::move(result)), QStringLiteral("host daemon.disable"));
    } else if (method == QStringLiteral("daemon.status")) {
        result.success(keepRunning_.isKeepRunningEnabled());
    } else if (method == QStringLiteral("dock.visible")) {
        result.success(host_.isDockIconVisible());
    } else if (method == QStringLiteral("dock.setVisible")) {
        // Absent or not a boolean: shown.
        const bool visible = call.argument.isBool() ? call.argument.toBool() : true;
        // Replies with the visibility the host reports after the change, which may differ from the
        // one asked for.
        result.success(host_.setDockIconVisible(visible));
    } else if (method == QStringLiteral("app.quit")) {
        // Answered first, because the handshake can go on to end the process.
        result.success();
        quitHandshake_.onAppQuit();
    } else {
        result.notImplemented();
    }
}

QCoro::Task<> BridgeCallHandler::_enable(MethodResult result)
{
    const bool enabled = co_await keepRunning_.installAgent();
    result.success(enabled);
    // Read afresh rather than taken from the install result, so the mark shows the actual state
    // after a failed install too.
    host_.setKeepRunningChecked(keepRunning_.isKeepRunningEnabled());
}

QCoro::Task<> BridgeCallHandler::_disable(MethodResult result)
{
    co_await keepRunning_.removeAgent();
    result.success(true);
    host_.setKeepRunningChecked(false);
}
