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

// What a native plug-in registers itself with: the host's messenger. The plug-in publishes here the facility
// that serves it in this process. (The QML engine comes and goes with the view, so plug-ins never hold it.)
class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, BinaryMessenger &messenger)
        : pluginName_(std::move(pluginName)), messenger_(messenger)
    {
    }
    const QString &pluginName() const { return pluginName_; }
    BinaryMessenger &messenger() const { return messenger_; }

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
    std::any facility_;
};

// The host's view of the logic library: it owns the messenger pair between host and logic and starts the
// logic library without any view. When the host attaches a window it makes a QML engine, has the logic
// library build its view in it and shows the root item filling the window; releaseView() lets go of the
// view and the engine again, while the logic library runs on. It is also the plug-in registry. One per
// process, living as long as the process.
class ViewController : public QObject {
    Q_OBJECT
public:
    struct LogicEntryPoint {
        // The logic library's start-up: runs once, with the messenger ready and no view.
        std::function<QCoro::Task<>()> start;
        // Builds a view of the running logic library in `engine`: called after the start-up, each time a
        // window is attached. May throw or give null when the view cannot be built.
        std::function<QQuickItem *(QQmlEngine &engine)> buildView;
    };

    // Makes the logic side's messenger the process's logic messenger, then starts the logic library in the
    // next turn of the event loop, so the host can open its channels on `messenger()` first.
    explicit ViewController(LogicEntryPoint entry, QObject *parent = nullptr);
    ~ViewController() override;

    // The host's end of the messenger.
    BinaryMessenger &messenger();
    // The engine of the current view; null while there is no view.
    QQmlEngine *engine() const { return engine_.get(); }
    // True once the logic library's start-up has finished without an error.
    bool isStarted() const { return started_; }
    // Why the start-up or the last view failed; empty when nothing failed.
    const QString &failure() const { return failure_; }

    // Shows the logic library's view in `window`, filling it and following its size: makes the engine and
    // builds the view now, or once the start-up has finished. Emits engineCreated when a new engine is made.
    void attach(QQuickWindow &window);
    // Deletes the view and its engine and forgets the window. The logic library keeps running.
    void releaseView();
    // The window given to attach(), or null.
    QQuickWindow *window() const;
    // The root item once the view is built.
    QQuickItem *rootItem() const { return root_; }

    // The registrar under `pluginName`, made on first use; the same one for the same name.
    PluginRegistrar &registrarFor(const QString &pluginName);
    bool hasPlugin(const QString &pluginName) const { return registrars_.count(pluginName) != 0; }
    // The names of the registered plug-ins, in the order they were first registered.
    const QStringList &pluginNames() const { return pluginNames_; }

Q_SIGNALS:
    // The logic library's start-up has finished.
    void started();
    void engineCreated(QQmlEngine *engine);
    void rootItemReady(QQuickItem *root);
    // The start-up ended with an exception, or the view could not be built.
    void entryFailed(const QString &error);

private:
    QCoro::Task<> _run();
    void _buildView();
    void _place();

    LogicEntryPoint entry_;
    std::unique_ptr<MessengerPair> messengers_;
    std::unique_ptr<QQmlEngine> engine_;
    QQuickItem *root_ = nullptr;
    QPointer<QQuickWindow> window_;
    bool started_ = false;
    QString failure_;
    QMetaObject::Connection followWidth_;
    QMetaObject::Connection followHeight_;
    std::map<QString, std::unique_ptr<PluginRegistrar>> registrars_;
    QStringList pluginNames_;
};
