/*
 * Runs a real BridgeApp and its view in a window over fake services, so that tests can look up
 * objects by name, send mouse and key input and read back what is displayed. launch() builds the
 * app first and then the view from it; closeInterface() takes them down in the opposite order.
 * Lookups start from the stack's current page and read `root` unchecked, so the view must exist
 * before they are called. The input helpers end in settleUi(), so the next lookup sees the result
 * of the input.
 */
#include "ui_fixture.h"

#include "bridge/server/bridge_api_exception.h"
#include "ui/app/screen_page.h"
#include "ui/app/ui_main.h"

#include <QQuickItem>
#include <QTest>

#include <deque>

namespace {

// Every screen is tested in the style the application draws it with.
class BridgeStyleEnvironment : public ::testing::Environment {
public:
    void SetUp() override { useBridgeStyle(); }
};
// The initializer registers the environment during static initialization, before main() calls
// RUN_ALL_TESTS(). GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto *const bridgeStyle = ::testing::AddGlobalTestEnvironment(new BridgeStyleEnvironment);

} // namespace

UiFixture::UiFixture()
{
    redeem = [this](QString code, QString name, QString serverUrl) -> QCoro::Task<PairingResult> {
        redeemed << code + QLatin1Char('|') + name + QLatin1Char('|') + serverUrl;
        co_return PairingResult(QStringLiteral("device-token"), name);
    };
}

UiFixture::~UiFixture()
{
    // Done in the destructor body because the engine, the window and the inherited scheduler still
    // exist here. A second close does no harm: deleting null and resetting an empty pointer do
    // nothing.
    closeInterface();
}

void UiFixture::closeInterface()
{
    // The view goes before the app whose models it shows. `root` must be null before settleUi()
    // runs, since that searches it for the stack.
    delete root;
    root = nullptr;
    app.reset();
    settleUi(5);
}

BridgeAppServices UiFixture::services()
{
    BridgeAppServices services;
    // These are plain pointers into the fixture, so the app must be destroyed before the fixture's
    // members are.
    services.runtime = runtime.get();
    services.updates = &updates;
    services.daemon = &daemon;
    services.links = &links;
    // `redeem` is looked up at each call, so a test can replace it after launch() and the next
    // pairing attempt uses the new one.
    services.pairing = PairingService([this](QString code, QString name, QString serverUrl) {
        return redeem(std::move(code), std::move(name), std::move(serverUrl));
    });
    services.actions.stop = [this]() -> QCoro::Task<> {
        ++stops;
        co_return;
    };
    services.actions.quit = [this]() -> QCoro::Task<> {
        ++quits;
        co_return;
    };
    services.actions.unpair = [this]() -> QCoro::Task<> {
        ++unpairs;
        co_return;
    };
    return services;
}

void UiFixture::launch(bool paired, QSize size)
{
    app = std::make_unique<BridgeApp>(paired, services());
    root = createBridgeAppView(engine, app.get());
    // A failed ASSERT leaves just this function; the test body carries on unless it checks for the
    // failure itself.
    ASSERT_NE(root, nullptr) << debug.lines().join('\n').toStdString();
    window.resize(size);
    // The visual parent does not own the item, which is why closeInterface() deletes it. Its size
    // is also set by hand, as resizing the window does not resize it.
    root->setParentItem(window.contentItem());
    root->setSize(size);
    window.show();
    settleUi();
}

QQuickItem *UiFixture::topPage() const
{
    auto *stack = root->findChild<QQuickItem *>(QStringLiteral("stack"));
    return stack ? stack->property("currentItem").value<QQuickItem *>() : nullptr;
}

QObject *UiFixture::topModel() const
{
    return app->top();
}

namespace {

// Items and popups both: a popup's items hang off the window's overlay, not the page.
QObject *findIn(QObject *start, const QString &name, QList<QObject *> *all = nullptr)
{
    // The search is breadth-first, so of several objects with the same name the one nearest to
    // `start` is found first.
    std::deque<QObject *> queue{start};
    // One item can be reached as a QObject child, as a visual child and as a content item. Without
    // this set it would be listed several times, and a cycle would never end.
    QSet<QObject *> seen;
    while (!queue.empty()) {
        QObject *object = queue.front();
        queue.pop_front();
        if (!object || seen.contains(object))
            continue;
        seen.insert(object);
        if (object->objectName() == name) {
            // With `all` given, the search goes on to the end and returns null; the matches are in
            // the list.
            if (!all)
                return object;
            all->append(object);
        }
        for (QObject *child : object->children())
            queue.push_back(child);
        if (auto *item = qobject_cast<QQuickItem *>(object)) {
            for (QQuickItem *child : item->childItems())
                queue.push_back(child);
        }
        // A popup keeps its content in its own item.
        if (QVariant content = object->property("contentItem"); content.isValid())
            queue.push_back(content.value<QObject *>());
        if (QVariant popupItem = object->property("popupItem"); popupItem.isValid())
            queue.push_back(popupItem.value<QObject *>());
    }
    return nullptr;
}

} // namespace

QObject *UiFixture::find(const QString &name, bool anywhere) const
{
    // The top page is tried first so that a covered page with the same object names does not win.
    // The fallback to the window reaches dialogs in the overlay, but also pages beneath the top
    // one.
    if (!anywhere) {
        if (QQuickItem *page = topPage()) {
            if (QObject *found = findIn(page, name))
                return found;
        }
    }
    return findIn(window.contentItem(), name);
}

QQuickItem *UiFixture::item(const QString &name) const
{
    return qobject_cast<QQuickItem *>(find(name));
}

QList<QQuickItem *> UiFixture::items(const QString &name) const
{
    QList<QObject *> all;
    // There is no fallback to the window here, and a null page gives an empty list.
    findIn(topPage(), name, &all);
    QList<QQuickItem *> result;
    for (QObject *object : all) {
        if (auto *found = qobject_cast<QQuickItem *>(object))
            result.append(found);
    }
    return result;
}

QString UiFixture::text(const QString &name) const
{
    QObject *object = find(name);
    // The placeholder makes a failed comparison say which object was missing, for example "<no
    // codeField>".
    return object ? object->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

bool UiFixture::shown(const QString &name) const
{
    QQuickItem *found = item(name);
    // isVisible() is also false when an ancestor is hidden.
    return found && found->isVisible();
}

bool UiFixture::quitQuestionOpen() const
{
    // Reads the property instead of using shown(), because item() gives null for a popup, which is
    // not a QQuickItem.
    QObject *dialog = find(QStringLiteral("quitDialog"));
    return dialog && dialog->property("visible").toBool();
}

void UiFixture::click(QQuickItem *target)
{
    ASSERT_NE(target, nullptr);
    settleUi(); // a page sliding in is not where it will be
    ASSERT_TRUE(target->isVisible());
    // Scene coordinates are the window's own: an unscaled 100x40 item at (20, 30) is clicked at
    // (70, 50).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settleUi();
}

void UiFixture::typeInto(const QString &name, const QString &typed)
{
    QQuickItem *field = item(name);
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    // End drops the selection and leaves the cursor behind the last character, so typing appends
    // and does not replace.
    QTest::keyClick(&window, Qt::Key_End);
    // Each character travels as the event's text, so no matching key code is needed.
    for (const QChar c : typed)
        QTest::sendKeyEvent(QTest::Click, &window, Qt::Key_unknown, QString(c), Qt::NoModifier);
    settleUi();
}

void UiFixture::clearField(const QString &name)
{
    QQuickItem *field = item(name);
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Backspace);
    settleUi();
}

void UiFixture::key(Qt::Key pressed, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(&window, pressed, modifiers);
    settleUi();
}

void UiFixture::settleUi(int passes)
{
    // Events and scheduled work can each queue more of the other, so the two are run in turn.
    for (int i = 0; i < passes; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        scheduler->runPending();
    }
    // Let the stack's transitions end, so the page on top is the one the user sees.
    auto *stack = root ? root->findChild<QQuickItem *>(QStringLiteral("stack")) : nullptr;
    // The wait is bounded at 400 rounds of 5 ms, about 2 s, so a transition that does not end
    // cannot hang the test.
    for (int i = 0; stack && stack->property("busy").toBool() && i < 400; ++i)
        QTest::qWait(5);
}

bool UiFixture::waitFor(const std::function<bool()> &condition, int passes)
{
    for (int i = 0; i < passes; ++i) {
        if (condition())
            return true;
        QTest::qWait(5);
        scheduler->runPending();
    }
    // Checked once more because the last pass may have made it true.
    return condition();
}

QCoro::Task<PairingResult> refuseCode(QString message)
{
    // The co_return below is not reached, but it makes this a coroutine: the exception is stored
    // in the task and appears when it is awaited, not at the call.
    throw BridgeApiException(std::move(message), 422);
    co_return PairingResult(QString(), QString());
}
