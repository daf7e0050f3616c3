#pragma once

#include "embedding/binary_messenger.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class MessengerPair;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;

// What a native plug-in registers itself with: the host's messenger and the QML engine of the view.
class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, BinaryMessenger &messenger, QQmlEngine &engine)
        : pluginName_(std::move(pluginName)), messenger_(messenger), engine_(engine)
    {
    }
    const QString &pluginName() const { return pluginName_; }
    BinaryMessenger &messenger() const { return messenger_; }
    QQmlEngine &engine() const { return engine_; }

private:
    QString pluginName_;
    BinaryMessenger &messenger_;
    QQmlEngine &engine_;
};

// The host's view of the logic library: it owns the QML engine and the messenger pair between host and
// logic, starts the logic library's entry point and shows the root item the entry point gives back in the
// window it is attached to. It is also the plug-in registry. One per process, living as long as the process.
class ViewController : public QObject {
    Q_OBJECT
public:
    // Runs the logic library's start-up and builds its root item in `engine`.
    using LogicEntryPoint = std::function<QCoro::Task<QQuickItem *>(QQmlEngine &engine)>;

    // Makes the logic side's messenger the process's logic messenger, then starts `entry` in the next turn
    // of the event loop, so the host can open its channels on `messenger()` first.
    explicit ViewController(LogicEntryPoint entry, QObject *parent = nullptr);
    ~ViewController() override;

    // The host's end of the messenger.
    BinaryMessenger &messenger();
    QQmlEngine &engine();

    // Shows the root item in `window`, filling it and following its size (now, or once the entry point
    // has given it).
    void attach(QQuickWindow &window);
    // The root item once the entry point has given it.
    QQuickItem *rootItem() const { return root_; }

    // The registrar under `pluginName`, made on first use; the same one for the same name.
    PluginRegistrar &registrarFor(const QString &pluginName);
    bool hasPlugin(const QString &pluginName) const { return registrars_.count(pluginName) != 0; }

Q_SIGNALS:
    void rootItemReady(QQuickItem *root);
    // The entry point ended with an exception, or gave no item.
    void entryFailed(const QString &error);

private:
    QCoro::Task<> _run();
    void _place();

    LogicEntryPoint entry_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<MessengerPair> messengers_;
    QQuickItem *root_ = nullptr;
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection followWidth_;
    QMetaObject::Connection followHeight_;
    std::map<QString, std::unique_ptr<PluginRegistrar>> registrars_;
};
