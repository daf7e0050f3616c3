#include "view_controller.h"

#include "embedding/messenger_pair.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <exception>

ViewController::ViewController(LogicEntryPoint entry, QObject *parent)
    : QObject(parent), entry_(std::move(entry)), messengers_(std::make_unique<MessengerPair>())
{
    // Before the start-up runs: it already talks to the host.
    setLogicMessenger(&messengers_->logicEnd());
    QTimer::singleShot(0, this, [this] { (void)_run(); });
}

ViewController::~ViewController()
{
    releaseView();
}

BinaryMessenger &ViewController::messenger()
{
    return messengers_->hostEnd();
}

PluginRegistrar &ViewController::registrarFor(const QString &pluginName)
{
    auto &registrar = registrars_[pluginName];
    if (!registrar) {
        registrar = std::make_unique<PluginRegistrar>(pluginName, messengers_->hostEnd());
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
    if (window_ && window_ != &window)
        releaseView();
    window_ = &window;
    if (!engine_) {
        engine_ = std::make_unique<QQmlEngine>();
        Q_EMIT engineCreated(engine_.get());
    }
    if (started_ && !root_)
        _buildView();
    _place();
}

void ViewController::releaseView()
{
    disconnect(followWidth_);
    disconnect(followHeight_);
    // The root item was made by the engine: it goes first.
    delete root_;
    root_ = nullptr;
    engine_.reset();
    window_ = nullptr;
}

QCoro::Task<> ViewController::_run()
{
    QPointer<ViewController> self(this);
    QString failure;
    try {
        co_await entry_.start();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        failure_ = failure;
        Q_EMIT entryFailed(failure);
        co_return;
    }
    started_ = true;
    Q_EMIT started();
    if (engine_ && !root_)
        _buildView();
    _place();
}

void ViewController::_buildView()
{
    QQuickItem *root = nullptr;
    QString failure;
    try {
        root = entry_.buildView ? entry_.buildView(*engine_) : nullptr;
        if (!root)
            failure = QStringLiteral("the entry point gave no root item");
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    failure_ = failure;
    if (!failure.isEmpty()) {
        Q_EMIT entryFailed(failure);
        return;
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
