/*
 * Drives ViewController with small logic libraries and real Quick windows. The controller runs an
 * entry point's start-up coroutine once the event loop turns, and builds a view from the same
 * entry point when a window is attached and the start-up has succeeded. The start-up can call the
 * host through the process-wide logic messenger, so a host handler must be in place before the
 * loop first runs. The tests also cover releasing and rebuilding views, the plug-in registrars and
 * a start-up that fails.
 */
#include "embedding/method_channel.h"
#include "embedding/view/view_controller.h"
#include "support/event_loop.h"

#include <QColor>
#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A logic library whose start-up asks the host for a colour over "quillbeam.bridge"; its view is a
// rectangle of that colour.
struct RectangleLogic {
    // Written by the start-up and read when a view is built, so the view's colour shows that the
    // start-up finished first.
    QString colour;
    int viewsBuilt = 0;

    // Both functions capture this, so the RectangleLogic must outlive the controller. The tests
    // declare it first for that reason.
    ViewController::LogicEntryPoint entryPoint()
    {
        return {[this]() -> QCoro::Task<> { return start(this); },
                [this](QQmlEngine &engine) {
                    ++viewsBuilt;
                    QQmlComponent component(&engine);
                    component.setData("import QtQuick\nRectangle { objectName: \"root\"; color: \"" + colour.toUtf8() +
                                          "\" }",
                                      QUrl());
                    // The cast gives null if creation failed or the root is not a Quick item. The
                    // created item outlives the local component.
                    return qobject_cast<QQuickItem *>(component.create());
                }};
    }

    // Static with a pointer parameter, so the suspended coroutine keeps its own copy of the
    // pointer and does not depend on the lambda that started it.
    static QCoro::Task<> start(RectangleLogic *logic)
    {
        BinaryMessenger *messenger = logicMessenger();
        if (!messenger)
            throw std::runtime_error("no logic messenger when the entry point started");
        // The temporary channel lives until the whole expression ends, which includes the time
        // spent suspended. An error reply is thrown here and ends the start-up.
        const EncodableValue colour = co_await MethodChannel(*messenger, "quillbeam.bridge").invokeMethod("colour");
        logic->colour = colour.toString();
    }
};

QCoro::Task<> noStartUp()
{
    // Makes this a coroutine, so it returns a finished task.
    co_return;
}

} // namespace

TEST(ViewController, RunsTheEntryPointWithTheChannelReadyAndShowsItsRootFillingTheWindow)
{
    RectangleLogic logic;
    ViewController controller(logic.entryPoint());
    // The host opens its channel right after creating the controller, before the entry point runs.
    QStringList hostCalls;
    MethodChannel(controller.messenger(), "quillbeam.bridge")
        .setMethodCallHandler([&](const MethodCall &c, MethodResult r) {
            hostCalls << c.method;
            r.success("green");
        });
    QQuickWindow window;
    window.resize(320, 200);
    window.show();
    // The loop has not run yet, so the colour is still unknown and the view has to wait for the
    // start-up.
    controller.attach(window);
    EXPECT_EQ(controller.window(), &window);
    QString failure;
    QObject::connect(&controller, &ViewController::entryFailed, [&](const QString &e) { failure = e; });

    // Waits for either outcome, so a failed start-up is reported with its message instead of as a
    // timeout.
    ASSERT_TRUE(spinUntil([&] { return controller.rootItem() != nullptr || !failure.isEmpty(); }))
        << "entry never finished";
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    QQuickItem *root = controller.rootItem();
    EXPECT_EQ(hostCalls, QStringList{"colour"});
    EXPECT_EQ(root->objectName(), "root");
    // Read as a property because the C++ class behind Rectangle is not part of Qt's public API.
    EXPECT_EQ(root->property("color").value<QColor>(), QColor("green"));
    EXPECT_EQ(root->parentItem(), window.contentItem());
    // Resizes may arrive through later events, so the size is awaited, here and after the second
    // resize.
    EXPECT_TRUE(spinUntil([&] { return root->size() == QSizeF(320, 200); })) << root->width() << "x" << root->height();

    window.resize(640, 480);
    EXPECT_TRUE(spinUntil([&] { return root->size() == QSizeF(640, 480); })) << root->width() << "x" << root->height();
}

TEST(ViewController, StartsTheLogicWithoutAViewAndBuildsAndReleasesViewsOnDemand)
{
    RectangleLogic logic;
    ViewController controller(logic.entryPoint());
    MethodChannel(controller.messenger(), "quillbeam.bridge")
        .setMethodCallHandler([](const MethodCall &, MethodResult r) { r.success("navy"); });
    ASSERT_TRUE(spinUntil([&] { return controller.isStarted(); }));
    // Started, and no engine, no view: the logic runs on its own.
    EXPECT_EQ(controller.engine(), nullptr);
    EXPECT_EQ(controller.rootItem(), nullptr);
    EXPECT_EQ(logic.viewsBuilt, 0);

    QQmlEngine *announced = nullptr;
    QObject::connect(&controller, &ViewController::engineCreated, [&](QQmlEngine *engine) { announced = engine; });
    // The second round shows that a released controller can build a fresh engine and view without
    // a new start-up: viewsBuilt goes from 1 to 2.
    for (int round = 1; round <= 2; ++round) {
        QQuickWindow window;
        window.resize(200, 100);
        controller.attach(window);
        ASSERT_NE(controller.engine(), nullptr);
        EXPECT_EQ(announced, controller.engine());
        ASSERT_NE(controller.rootItem(), nullptr) << "the view is built at once after the start-up";
        EXPECT_EQ(controller.rootItem()->property("color").value<QColor>(), QColor("navy"));
        EXPECT_EQ(controller.rootItem()->parentItem(), window.contentItem());
        EXPECT_EQ(logic.viewsBuilt, round);

        // QPointer turns null when its object is deleted. Checking it straight after releaseView,
        // with no event loop turn between, shows that engine and root are destroyed at once and
        // not merely forgotten.
        QPointer<QQmlEngine> engine = controller.engine();
        QPointer<QQuickItem> root = controller.rootItem();
        controller.releaseView();
        EXPECT_TRUE(engine.isNull());
        EXPECT_TRUE(root.isNull());
        EXPECT_EQ(controller.window(), nullptr);
    }
    // The messenger stays across views.
    EXPECT_EQ(logicMessenger() != nullptr, true);
}

TEST(ViewController, IsThePluginRegistryOverTheHostsMessenger)
{
    ViewController controller({noStartUp, [](QQmlEngine &) { return new QQuickItem; }});
    PluginRegistrar &links = controller.registrarFor("deep_links");
    // Asking again for the same name must give the same object, because plug-ins keep what they
    // publish on it.
    EXPECT_EQ(&links, &controller.registrarFor("deep_links"));
    EXPECT_EQ(&links.messenger(), &controller.messenger());
    EXPECT_TRUE(controller.hasPlugin("deep_links"));
    EXPECT_FALSE(controller.hasPlugin("window_manager"));
    controller.registrarFor("window_manager");
    // A repeated request adds no second entry to pluginNames.
    controller.registrarFor("deep_links");
    EXPECT_EQ(controller.pluginNames(), (QStringList{"deep_links", "window_manager"}));

    // What a plug-in publishes is read back only as the kind it was published as.
    EXPECT_FALSE(links.hasFacility());
    links.publish(std::make_shared<QString>("served"));
    ASSERT_NE(links.facility<QString>(), nullptr);
    EXPECT_EQ(*links.facility<QString>(), "served");
    // Asking for another type gives null instead of reinterpreting the stored QString.
    EXPECT_EQ(links.facility<int>(), nullptr);
    EXPECT_FALSE(controller.registrarFor("window_manager").hasFacility());
    EXPECT_TRUE(spinUntil([&] { return controller.isStarted(); }));
}

TEST(ViewController, AnEntryPointThatFailsIsReportedAndTheLogicMessengerGoesWithTheController)
{
    QString failure;
    {
        ViewController controller({[]() -> QCoro::Task<> {
                                       throw std::runtime_error("no settings");
                                       // Not reached, but its presence makes the lambda a
                                       // coroutine, so the exception ends up in the task and is
                                       // not thrown at the caller.
                                       co_return;
                                   },
                                   [](QQmlEngine &) { return new QQuickItem; }});
        // The messenger is set as soon as the controller exists, before the start-up has run.
        EXPECT_NE(logicMessenger(), nullptr);
        // Connecting after construction is early enough because the failure is reported from a
        // later turn of the loop.
        QObject::connect(&controller, &ViewController::entryFailed, [&](const QString &e) { failure = e; });
        EXPECT_TRUE(spinUntil([&] { return !failure.isEmpty(); }));
        EXPECT_EQ(controller.failure(), "no settings");
        // A window attached after a failed start-up gets no view.
        QQuickWindow window;
        controller.attach(window);
        EXPECT_EQ(controller.rootItem(), nullptr);
        EXPECT_FALSE(controller.isStarted());
    }
    EXPECT_EQ(failure, "no settings");
    // Destroying the controller clears the process-wide pointer, also after a failed start-up.
    EXPECT_EQ(logicMessenger(), nullptr);
}
