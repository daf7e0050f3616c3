/*
 * Starts, replaces and stops a single bridge runtime as the service's events arrive. A start stops
 * the old runtime, reads the settings and then asks the factory for a new one; a stop goes through
 * _teardown. Commands are started without being awaited, so they can interleave wherever one of
 * them waits. Starts and stops both raise startGeneration_, and a start that finds the number
 * changed after a wait gives up.
 */
#include "bridge_task_handler.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/settings/settings_store.h"

namespace {

QString valueName(BridgeStatus status)
{
    // Keeps what follows the first dot, so "A.b" gives "b"; a text without a dot gives an empty
    // string.
    return toString(status).section(QLatin1Char('.'), 1);
}

} // namespace

BridgeTaskHandler::BridgeTaskHandler(ForegroundService &service, RuntimeFactory runtimeFactory)
    : service_(service), runtimeFactory_(std::move(runtimeFactory))
{}

QCoro::Task<> BridgeTaskHandler::onStart(QDateTime, QString starter)
{
    debugPrint(QStringLiteral("BridgeTaskHandler.onStart(starter: ") + starter + QStringLiteral(")"));
    co_await _start();
}

QCoro::Task<> BridgeTaskHandler::_start()
{
    // With two overlapping reloads the first takes 1 and the second 2; when the first resumes it
    // sees 2 and returns.
    const int generation = ++startGeneration_;
    co_await _stopRuntime();
    if (generation != startGeneration_)
        co_return;
    co_await SettingsStore::purgeLegacyKeys();
    const bool paired = co_await SettingsStore::isPaired();
    // A newer reload or a stop began while this one read the settings: a reload alone brings up a
    // runtime, and a stop is never undone by a start that was already under way.
    if (generation != startGeneration_)
        co_return;

    if (!paired) {
        _sendLog(QStringLiteral("Not paired — nothing to run."));
        co_await _notify(QStringLiteral("Not paired"));
        co_return;
    }

    // If the factory gives null, the start ends here with no runtime, as the earlier one has
    // already been stopped.
    std::shared_ptr<BridgeRuntime> fresh = runtimeFactory_();
    if (!fresh)
        co_return;
    // Set before start() so that changes during the start are reported too. The callback holds a
    // plain pointer to this handler, which must outlive the runtime's last status change.
    fresh->setOnStatusChanged([this](BridgeStatus status) {
        startUnawaited(_notify(statusLabel(status)), QStringLiteral("BridgeTaskHandler.notify"));
        service_.sendDataToMain(
            {{QStringLiteral("type"), QStringLiteral("status")}, {QStringLiteral("value"), valueName(status)}});
    });
    // Stored before start() is awaited, so a stop that arrives meanwhile finds this runtime and
    // can end it.
    runtime = fresh;
    co_await fresh->start();
    if (runtime != fresh)
        co_return; // torn down or replaced while starting
    _sendRunning(fresh->isRunning());
    _sendLog(QStringLiteral("Background bridge started"));
    co_await _notify(fresh->statusLabel());
}

QCoro::Task<> BridgeTaskHandler::_teardown()
{
    // Ends any start still under way, so it cannot bring the bridge back after this stop.
    ++startGeneration_;
    co_await _stopRuntime();
}

QCoro::Task<> BridgeTaskHandler::_stopRuntime()
{
    if (!runtime)
        co_return;
    // Cleared first, so a second teardown that arrives meanwhile does nothing.
    std::shared_ptr<BridgeRuntime> stopping = std::exchange(runtime, nullptr);
    co_await stopping->stop();
    // Freed only once none of its work can touch it again.
    BridgeRuntime::retire(std::move(stopping));
    // Sent only after a runtime was really stopped; with none running the method has already
    // returned.
    _sendRunning(false);
    _sendLog(QStringLiteral("Background bridge stopped"));
}

void BridgeTaskHandler::onReceiveData(const QVariant &data)
{
    // Data that is not a map is dropped, and a missing or unknown command matches neither branch
    // and does nothing.
    if (data.typeId() != QMetaType::QVariantMap)
        return;
    const QString command = data.toMap().value(QStringLiteral("cmd")).toString();
    if (command == QStringLiteral("reload"))
        startUnawaited(_start(), QStringLiteral("BridgeTaskHandler.reload"));
    else if (command == QStringLiteral("stop"))
        startUnawaited(_teardown(), QStringLiteral("BridgeTaskHandler.stop"));
}

void BridgeTaskHandler::onNotificationButtonPressed(const QString &id)
{
    if (id == QLatin1String(stopButtonId))
        startUnawaited(_stopFromButton(), QStringLiteral("BridgeTaskHandler.stopButton"));
}

QCoro::Task<> BridgeTaskHandler::_stopFromButton()
{
    co_await _teardown();
    // Sent before the service is asked to stop, so the message does not depend on how that request
    // ends.
    service_.sendDataToMain({{QStringLiteral("type"), QStringLiteral("stopped")}});
    std::exception_ptr error;
    try {
        co_await service_.stopService();
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        debugPrint(QStringLiteral("BridgeTaskHandler.stopService error: ") + describeException(error));
}

QCoro::Task<> BridgeTaskHandler::onDestroy()
{
    co_await _teardown();
}

void BridgeTaskHandler::_sendLog(const QString &text)
{
    debugPrint(QStringLiteral("BridgeTaskHandler: ") + text);
    service_.sendDataToMain({{QStringLiteral("type"), QStringLiteral("log")}, {QStringLiteral("message"), text}});
}

void BridgeTaskHandler::_sendRunning(bool value)
{
    service_.sendDataToMain({{QStringLiteral("type"), QStringLiteral("running")}, {QStringLiteral("value"), value}});
}

// The text is taken by value so that the coroutine owns it even when nobody awaits it.
QCoro::Task<> BridgeTaskHandler::_notify(QString text)
{
    // A status line that cannot be updated is only logged; otherwise the exception would end the
    // _start that awaits this.
    std::exception_ptr error;
    try {
        co_await service_.updateService(QStringLiteral("Quillbeam Bridge"), text);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        debugPrint(QStringLiteral("BridgeTaskHandler.updateService error: ") + describeException(error));
}
