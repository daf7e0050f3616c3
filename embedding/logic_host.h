#pragma once

#include "embedding/binary_messenger.h"
#include "embedding/plugin_registrar.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

class MessengerPair;

// The logic library running in the host's process, without any view: it owns the messenger pair between
// host and logic, starts the logic library once and is the native plug-ins' registry. Qt Core only, so a
// desktop application that has not shown its window yet needs neither Qt Qml nor Qt Quick. A view of the
// running logic library is the ViewController's job. One per process, living as long as the process.
class LogicHost : public QObject {
    Q_OBJECT
public:
    // Makes the logic side's messenger the process's logic messenger, then runs `start` in the next turn of
    // the event loop, so the host can open its channels on `messenger()` first.
    explicit LogicHost(std::function<QCoro::Task<>()> start, QObject *parent = nullptr);
    ~LogicHost() override;

    // The host's end of the messenger.
    BinaryMessenger &messenger();
    // True once the start-up has finished without an error.
    bool isStarted() const { return started_; }
    // Why the start-up failed; empty when it did not (or has not finished).
    const QString &failure() const { return failure_; }

    // The registrar under `pluginName`, made on first use; the same one for the same name.
    PluginRegistrar &registrarFor(const QString &pluginName);
    bool hasPlugin(const QString &pluginName) const { return registrars_.count(pluginName) != 0; }
    // The names of the registered plug-ins, in the order they were first registered.
    const QStringList &pluginNames() const { return pluginNames_; }

Q_SIGNALS:
    // The start-up has finished.
    void started();
    // The start-up ended with an exception.
    void entryFailed(const QString &error);

private:
    QCoro::Task<> _run();

    std::function<QCoro::Task<>()> start_;
    std::unique_ptr<MessengerPair> messengers_;
    bool started_ = false;
    QString failure_;
    std::map<QString, std::unique_ptr<PluginRegistrar>> registrars_;
    QStringList pluginNames_;
};
