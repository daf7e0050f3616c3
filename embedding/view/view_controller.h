#pragma once

#include "embedding/logic_host.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

// The host's view of the logic library that a LogicHost runs. When the host attaches a window it makes a
// QML engine, has the logic library build its view in it and shows the root item filling the window;
// releaseView() lets go of the view and the engine again, while the logic library runs on. Made with a
// LogicEntryPoint it runs the logic library itself, in a LogicHost of its own.
class ViewController : public QObject {
    Q_OBJECT
public:
    // Builds a view of the running logic library in `engine`: called after the start-up, each time a window
    // is attached. May throw or give null when the view cannot be built.
    using BuildView = std::function<QQuickItem *(QQmlEngine &engine)>;
    struct LogicEntryPoint {
        // The logic library's start-up: runs once, with the messenger ready and no view.
        std::function<QCoro::Task<>()> start;
        BuildView buildView;
    };

    // Starts the logic library in a LogicHost of its own (see LogicHost).
    explicit ViewController(LogicEntryPoint entry, QObject *parent = nullptr);
    // Views of the logic library that `host` runs; `host` must outlive this controller.
    ViewController(LogicHost &host, BuildView buildView, QObject *parent = nullptr);
    ~ViewController() override;

    LogicHost &logicHost() { return *host_; }
    // The host's end of the messenger.
    BinaryMessenger &messenger() { return host_->messenger(); }
    // The engine of the current view; null while there is no view.
    QQmlEngine *engine() const { return engine_.get(); }
    // True once the logic library's start-up has finished without an error.
    bool isStarted() const { return host_->isStarted(); }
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

    // The plug-in registry is the LogicHost's.
    PluginRegistrar &registrarFor(const QString &pluginName) { return host_->registrarFor(pluginName); }
    bool hasPlugin(const QString &pluginName) const { return host_->hasPlugin(pluginName); }
    const QStringList &pluginNames() const { return host_->pluginNames(); }

Q_SIGNALS:
    // The logic library's start-up has finished.
    void started();
    void engineCreated(QQmlEngine *engine);
    void rootItemReady(QQuickItem *root);
    // The start-up ended with an exception, or the view could not be built.
    void entryFailed(const QString &error);

private:
    void _followHost();
    void _buildView();
    void _place();

    std::unique_ptr<LogicHost> ownedHost_;
    LogicHost *host_ = nullptr;
    BuildView buildView_;
    std::unique_ptr<QQmlEngine> engine_;
    QQuickItem *root_ = nullptr;
    QPointer<QQuickWindow> window_;
    QString failure_;
    QMetaObject::Connection followWidth_;
    QMetaObject::Connection followHeight_;
};
