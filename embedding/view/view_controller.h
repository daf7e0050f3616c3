#pragma once

#include "embedding/binary_messenger.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <any>
#include <functional>
#include <map>
#include <memory>

class MessengerPair;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;

// What a native plug-in registers itself with: the host's messenger and the QML engine of the view. The
// plug-in publishes here the facility that serves it in this process.
class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, BinaryMessenger &messenger, QQmlEngine &engine)
        : pluginName_(std::move(pluginName)), messenger_(messenger), engine_(engine)
    {
    }
    const QString &pluginName() const { return pluginName_; }
    BinaryMessenger &messenger() const { return messenger_; }
    QQmlEngine &engine() const { return engine_; }

    template <class Facility>
    void publish(std::shared_ptr<Facility> facility)
    {
        facility_ = std::move(facility);
    }
    // The published facility when it is a `Facility`; null when none, or one of another kind, was published.
    template <class Facility>
    std::shared_ptr<Facility> facility() const
    {
        const auto *published = std::any_cast<std::shared_ptr<Facility>>(&facility_);
        return published ? *published : nullptr;
    }
    bool hasFacility() const { return facility_.has_value(); }

private:
    QString pluginName_;
    BinaryMessenger &messenger_;
    QQmlEngine &engine_;
    std::any facility_;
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
    // The window given to attach(), or null.
    QQuickWindow *window() const;
    // The root item once the entry point has given it.
    QQuickItem *rootItem() const { return root_; }

    // The registrar under `pluginName`, made on first use; the same one for the same name.
    PluginRegistrar &registrarFor(const QString &pluginName);
    bool hasPlugin(const QString &pluginName) const { return registrars_.count(pluginName) != 0; }
    // The names of the registered plug-ins, in the order they were first registered.
    const QStringList &pluginNames() const { return pluginNames_; }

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
    QStringList pluginNames_;
};
