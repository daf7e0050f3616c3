// The job pipeline: load session and printers, pull the jobs of serviceable printers, print each one
// and acknowledge its outcome to the server.
#include "bridge_runtime.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/models/json_read.h"
#include "bridge/services/bridge_api_exception.h"

QCoro::Task<> BridgeRuntime::refresh()
{
    const WorkGuard hold(this);
    const std::shared_ptr<BridgeApi> client = api;
    if (!client)
        co_return;
    retryTimer.reset();

    std::optional<BridgeApiException> failure;
    try {
        session = co_await client->session();
        printers = co_await client->printers();
        invalidateReachability();
        co_await _reprobe();
        lastError.reset();
        retryIndex = 0;
        _markSuccess();
        _applyPollCadence();
    } catch (const BridgeApiException &error) {
        failure = error;
    } catch (const JsonTypeError &) {
        // An answer of the wrong shape is the server failing like any other: offline, retried.
        failure = malformedAnswer(std::current_exception());
    }
    if (failure) {
        _fail(*failure);
        _scheduleRetry();
    }
    notifyListeners();
}

SharedPending<> BridgeRuntime::drainQueue()
{
    return drainInFlight.join([this] { return _guarded(_drainQueue()); });
}

QCoro::Task<> BridgeRuntime::_drainQueue()
{
    // One client for the pull and every acknowledgement of this drain, even if a rebuild replaces `api`.
    const std::shared_ptr<BridgeApi> client = api;
    if (!client)
        co_return;
    co_await _ensureFreshReachability();
    if (reachableIds.isEmpty())
        co_return;

    std::optional<BridgeApiException> failure;
    try {
        const QList<PrintJob> jobs = co_await client->pull(reachableIds);
        _markSuccess();
        if (jobs.isEmpty()) {
            _setStatusWhileRunning(BridgeStatus::idle);
            co_return;
        }
        _setStatusWhileRunning(BridgeStatus::printing);
        for (const PrintJob &job : jobs)
            co_await _print(client, job);
        _setStatusWhileRunning(BridgeStatus::idle);
    } catch (const BridgeApiException &error) {
        failure = error;
    }
    if (failure)
        _fail(*failure);
}

QCoro::Task<> BridgeRuntime::_print(std::shared_ptr<BridgeApi> client, PrintJob job)
{
    const QString id = QString::number(job.id);
    const QString address = job.printerIp.value_or(QString()).trimmed();
    if (address.isEmpty()) {
        co_await client->ackJob(job.id, false, QStringLiteral("No reachable address for this printer."));
        _addLog(QStringLiteral("Job ") + id + QStringLiteral(" has no printer address"));
        co_return;
    }

    bool unreachable = false;
    std::optional<QString> failureText;
    try {
        const std::optional<QHostAddress> source = _routeFor(job.printerId, address);
        const std::shared_ptr<PrinterTransport> transport = printerFactory(address, source);
        co_await transport->send(job.bytes());
        co_await client->ackJob(job.id, true);
        _addLog(QStringLiteral("Printed job ") + id);
        co_return;
    } catch (const PrinterUnreachable &) {
        unreachable = true;
    } catch (...) {
        failureText = describeException(std::current_exception());
    }

    if (unreachable) {
        co_await client->ackJob(job.id, false, QStringLiteral("Printer unreachable from this device."), true);
        _markUnreachable(job.printerId);
        _addLog(QStringLiteral("Job ") + id + QStringLiteral(": printer unreachable — handing it back."));
        invalidateReachability();
        _startUnawaited(_reprobe().wait(), QStringLiteral("[bridge] re-probe"));
        co_return;
    }
    co_await client->ackJob(job.id, false, *failureText);
    _addLog(QStringLiteral("Job ") + id + QStringLiteral(" failed: ") + *failureText);
}

std::optional<QHostAddress> BridgeRuntime::_routeFor(std::optional<qint64> printerId, const QString &address) const
{
    for (const BridgePrinter &printer : printers) {
        const bool matches = printerId ? printer.id == *printerId : printer.ip == address;
        if (!matches || !printer.sourceAddress)
            continue;
        if (*printer.sourceAddress == PrinterProbe::unbound())
            continue;
        return printer.sourceAddress;
    }
    return std::nullopt;
}

void BridgeRuntime::_markUnreachable(std::optional<qint64> printerId)
{
    if (!printerId)
        return;
    for (BridgePrinter &printer : printers) {
        if (printer.id == *printerId)
            printer = printer.copyWith(false, true);
    }
    reachableIds.removeAll(*printerId);
    notifyListeners();
}

void BridgeRuntime::_markSuccess()
{
    lastSuccessAt = scheduler->monotonicNow();
    if (status == BridgeStatus::offline || status == BridgeStatus::starting || status == BridgeStatus::notPaired)
        _setStatusWhileRunning(BridgeStatus::idle);
}

void BridgeRuntime::_fail(const BridgeApiException &error)
{
    const bool authorisationFailure = error.statusCode == 401 || error.statusCode == 403;
    lastError = error.displayMessage();
    if (error.statusCode && (*error.statusCode < 400 || *error.statusCode > 499))
        debugPrint(QStringLiteral("[bridge] server error %1: %2").arg(*error.statusCode).arg(error.message));
    if (authorisationFailure) {
        running = false;
        _cancelTimers();
        _setStatus(BridgeStatus::notPaired);
    } else {
        _setStatusWhileRunning(BridgeStatus::offline);
    }
    _addLog(*lastError);
    notifyListeners();
}
