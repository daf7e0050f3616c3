/*
 * Runs the start-up coroutine once from the event loop, with the logic end of the messenger pair
 * already installed, and reports the outcome through one of two signals.
 */
#include "logic_host.h"

#include "embedding/messenger_pair.h"

#include <QPointer>
#include <QTimer>

#include <exception>

LogicHost::LogicHost(std::function<QCoro::Task<>()> start, QObject *parent)
    : QObject(parent), start_(std::move(start)), messengers_(std::make_unique<MessengerPair>())
{
    // Before the start-up runs: it already talks to the host.
    setLogicMessenger(&messengers_->logicEnd());
    QTimer::singleShot(0, this, [this] { (void)_run(); });
}

LogicHost::~LogicHost() = default;

BinaryMessenger &LogicHost::messenger()
{
    return messengers_->hostEnd();
}

PluginRegistrar &LogicHost::registrarFor(const QString &pluginName)
{
    // Indexing creates an empty slot for a new name, so null marks first use. The name list is
    // kept separately because the map sorts by name and loses the order of registration.
    auto &registrar = registrars_[pluginName];
    if (!registrar) {
        registrar = std::make_unique<PluginRegistrar>(pluginName, messengers_->hostEnd());
        pluginNames_ << pluginName;
    }
    return *registrar;
}

QCoro::Task<> LogicHost::_run()
{
    QPointer<LogicHost> self(this);
    QString failure;
    try {
        if (start_)
            co_await start_();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // The host can be destroyed while the start-up is suspended, so no member may be touched
    // before this check.
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        failure_ = failure;
        Q_EMIT entryFailed(failure);
        co_return;
    }
    started_ = true;
    Q_EMIT started();
}
