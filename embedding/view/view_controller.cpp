/*
 * Brings together two events that can come in either order, the end of the host's start-up and the
 * attaching of a window, and builds the QML view once both have happened. attach() and the
 * `started` handler each check for the other's half, so the later one calls _buildView(). _place()
 * then puts the root item in the window and follows its size, doing nothing while either is
 * missing. releaseView() undoes this before a move to another window and on destruction.
 */
#include "view_controller.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <exception>
#include <utility>

ViewController::ViewController(LogicEntryPoint entry, QObject *parent)
    : QObject(parent), ownedHost_(std::make_unique<LogicHost>(std::move(entry.start))), host_(ownedHost_.get()),
      buildView_(std::move(entry.buildView))
{
    _followHost();
}

// Copies the host's failure because a start-up that failed earlier was signalled before this
// controller connected.
ViewController::ViewController(LogicHost &host, BuildView buildView, QObject *parent)
    : QObject(parent), host_(&host), buildView_(std::move(buildView)), failure_(host.failure())
{
    _followHost();
}

ViewController::~ViewController()
{
    releaseView();
}

void ViewController::_followHost()
{
    connect(host_, &LogicHost::entryFailed, this, [this](const QString &error) {
        failure_ = error;
        Q_EMIT entryFailed(error);
    });
    connect(host_, &LogicHost::started, this, [this] {
        Q_EMIT started();
        if (engine_ && !root_)
            _buildView();
        _place();
    });
}

QQuickWindow *ViewController::window() const
{
    return window_;
}

void ViewController::attach(QQuickWindow &window)
{
    // Attaching the same window again keeps the view and only places it anew.
    if (window_ && window_ != &window)
        releaseView();
    window_ = &window;
    if (!engine_) {
        engine_ = std::make_unique<QQmlEngine>();
        Q_EMIT engineCreated(engine_.get());
    }
    if (host_->isStarted() && !root_)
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

void ViewController::_buildView()
{
    QQuickItem *root = nullptr;
    QString failure;
    try {
        root = buildView_ ? buildView_(*engine_) : nullptr;
        if (!root)
            failure = QStringLiteral("the entry point gave no root item");
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // A successful build also clears an earlier failure.
    failure_ = failure;
    if (!failure.isEmpty()) {
        Q_EMIT entryFailed(failure);
        return;
    }
    // Keeps the QML garbage collector from deleting an item that releaseView() deletes itself.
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
    // With the root item as context, the connection ends when that item is deleted, so the
    // captured pointer is not used afterwards.
    followWidth_ = connect(content, &QQuickItem::widthChanged, root_,
                           [content, root = root_] { root->setWidth(content->width()); });
    followHeight_ = connect(content, &QQuickItem::heightChanged, root_,
                            [content, root = root_] { root->setHeight(content->height()); });
}
