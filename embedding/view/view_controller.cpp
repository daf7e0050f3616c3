#include "view_controller.h"

#include "embedding/messenger_pair.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <exception>

ViewController::ViewController(LogicEntryPoint entry, QObject *parent)
    : QObject(parent), entry_(std::move(entry)), engine_(std::make_unique<QQmlEngine>()),
      messengers_(std::make_unique<MessengerPair>())
{
    // Before the entry point runs: its start-up already talks to the host.
    setLogicMessenger(&messengers_->logicEnd());
    QTimer::singleShot(0, this, [this] { (void)_run(); });
}

ViewController::~ViewController()
{
    // The root item was made by the engine: it goes first.
    delete root_;
    engine_.reset();
}

BinaryMessenger &ViewController::messenger()
{
    return messengers_->hostEnd();
}

QQmlEngine &ViewController::engine()
{
    return *engine_;
}

PluginRegistrar &ViewController::registrarFor(const QString &pluginName)
{
    auto &registrar = registrars_[pluginName];
    if (!registrar) {
        registrar = std::make_unique<PluginRegistrar>(pluginName, messengers_->hostEnd(), *engine_);
        pluginNames_ << pluginName;
    }
    return *registrar;
}

QQuickWindow *ViewController::window() const
{
    return window_;
}

void ViewController::attach(QQuickWindow &window)
{
    window_ = &window;
    _place();
}

QCoro::Task<> ViewController::_run()
{
    QPointer<ViewController> self(this);
    QQuickItem *root = nullptr;
    QString failure;
    try {
        root = co_await entry_(*engine_);
        if (!root)
            failure = QStringLiteral("the entry point gave no root item");
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (!self)
        co_return; // the engine and everything it made are gone with the controller
    if (!failure.isEmpty()) {
        Q_EMIT entryFailed(failure);
        co_return;
    }
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    root_ = root;
    _place();
    Q_EMIT rootItemReady(root);
}

void ViewController::_place()
{
    if (!root_ || !window_)
        return;
    QQuickItem *content = window_->contentItem();
    root_->setParentItem(content);
    root_->setPosition({0, 0});
    root_->setSize(content->size());
    // Following only the window it is placed in now.
    disconnect(followWidth_);
    disconnect(followHeight_);
    followWidth_ = connect(content, &QQuickItem::widthChanged, root_, [content, root = root_] { root->setWidth(content->width()); });
    followHeight_ = connect(content, &QQuickItem::heightChanged, root_, [content, root = root_] { root->setHeight(content->height()); });
}
