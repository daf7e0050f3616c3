/*
 * Reports the bridge's status and log messages as output lines and tells systemd how the service
 * stands.
 */
#include "headless_service.h"

#include "platform/systemd_notify.h"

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
    // Extended before the comparison below, so setting or clearing the hint makes the line print
    // again.
    if (text == QStringLiteral("Not paired") && !pairingHint_.isEmpty())
        text += QStringLiteral(": run ") + pairingHint_;
    if (text != lastStatus_) {
        lastStatus_ = text;
        printLine(QStringLiteral("Status: ") + text);
    }
    QByteArray state = "STATUS=" + text.toUtf8();
    // Only the first update carries READY=1, which tells systemd that start-up is complete; later
    // ones send STATUS alone, even if the text is unchanged.
    if (!ready_) {
        ready_ = true;
        state.prepend("READY=1\n");
    }
    systemdNotify(state);
    co_return true;
}

QCoro::Task<bool> HeadlessService::stopService()
{
    // Sent before the callback, which may begin the shutdown.
    systemdNotify("STOPPING=1");
    if (onStopRequested_)
        onStopRequested_();
    co_return true;
}

void HeadlessService::sendDataToMain(QVariantMap message)
{
    // Status changes already show as the status line; the rest is worth a line of its own.
    const QString type = message.value(QStringLiteral("type")).toString();
    // Messages of other types are dropped.
    if (type == QStringLiteral("log"))
        printLine(message.value(QStringLiteral("message")).toString());
}
