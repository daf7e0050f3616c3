#include "headless_service.h"

#include "platform/systemd_notify.h"

#include <ctime>
#include <utility>

namespace {

// systemd takes a reload's start time with RELOADING=1, to tell it from an earlier reload's READY=1.
QByteArray monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return QByteArray::number(qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

const QString reloadingText = QStringLiteral("Reloading…");
const QString stoppingText = QStringLiteral("Stopping…");

} // namespace

void printLine(const QString &line, LogSeverity severity)
{
    writeLine(stdout, line, severity);
}

void printError(const QString &line)
{
    writeLine(stderr, line, LogSeverity::error);
}

HeadlessService::HeadlessService(std::function<void()> onStopRequested, QString pairingHint)
    : onStopRequested_(std::move(onStopRequested)), pairingHint_(std::move(pairingHint))
{}

QCoro::Task<bool> HeadlessService::updateService(QString, QString text)
{
    // The runtime's own labels; without a runtime only "Not paired" is a state of its own.
    withoutRuntime_ = text == QLatin1String(notPairedText) ? StatusWithoutRuntime{BridgeStatus::notPaired, {}}
                                                           : StatusWithoutRuntime{};
    _show(text);
    co_return true;
}

void HeadlessService::showWaitingFor(qint64 holder)
{
    const QString text =
        holder > 0 ? QStringLiteral("Another bridge of this user is running (process %1); waiting").arg(holder)
                   : QStringLiteral("Another bridge of this user is running; waiting");
    withoutRuntime_ = StatusWithoutRuntime{BridgeStatus::starting, text};
    _show(text);
}

void HeadlessService::_show(const QString &label)
{
    if (stopping_)
        return;
    if (reloads_ > 0) {
        pendingLabel_ = label;
        return;
    }
    lastLabel_ = label;
    QString text = label;
    if (text == QLatin1String(notPairedText) && !pairingHint_.isEmpty())
        text += QStringLiteral(": run ") + pairingHint_;
    if (text != lastStatus_) {
        lastStatus_ = text;
        printLine(QStringLiteral("Status: ") + text);
    }
    QByteArray state = "STATUS=" + text.toUtf8();
    if (!ready_) {
        ready_ = true;
        state.prepend("READY=1\n");
    }
    systemdNotify(state);
}

void HeadlessService::beginReload()
{
    if (stopping_)
        return;
    if (reloads_++ == 0) {
        pendingLabel_ = lastLabel_;
        systemdNotify("RELOADING=1\nMONOTONIC_USEC=" + monotonicMicroseconds() + "\nSTATUS=" + reloadingText.toUtf8());
    }
}

void HeadlessService::endReload()
{
    if (reloads_ == 0 || --reloads_ > 0 || stopping_)
        return;
    if (pendingLabel_.isEmpty())
        return;
    // The status the reload ended in is worth a line even when it is the one before.
    lastStatus_.clear();
    ready_ = false;
    _show(pendingLabel_);
}

void HeadlessService::beginStop()
{
    if (std::exchange(stopping_, true))
        return;
    systemdNotify("STOPPING=1\nSTATUS=" + stoppingText.toUtf8());
}

StatusWithoutRuntime HeadlessService::statusWithoutRuntime() const
{
    if (stopping_)
        return {BridgeStatus::starting, stoppingText};
    if (reloads_ > 0)
        return {BridgeStatus::starting, reloadingText};
    return withoutRuntime_;
}

QCoro::Task<bool> HeadlessService::stopService()
{
    beginStop();
    if (onStopRequested_)
        onStopRequested_();
    co_return true;
}

void HeadlessService::sendDataToMain(QVariantMap message)
{
    // Status changes already show as the status line; the rest is worth a line of its own.
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("log"))
        printLine(message.value(QStringLiteral("message")).toString());
}
