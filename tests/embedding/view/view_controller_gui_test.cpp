#include "embedding/method_channel.h"
#include "embedding/view/view_controller.h"
#include "support/event_loop.h"

#include <QColor>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A logic library whose start-up asks the host for a colour over "quillbeam.bridge" and then builds a
// rectangle of that colour as its root.
QCoro::Task<QQuickItem *> rectangleEntry(QQmlEngine &engine)
{
    BinaryMessenger *messenger = logicMessenger();
    if (!messenger)
        throw std::runtime_error("no logic messenger when the entry point started");
    const EncodableValue colour = co_await MethodChannel(*messenger, "quillbeam.bridge").invokeMethod("colour");
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nRectangle { objectName: \"root\"; color: \"" + colour.toString().toUtf8() + "\" }", QUrl());
    co_return qobject_cast<QQuickItem *>(component.create());
}

} // namespace

TEST(ViewController, RunsTheEntryPointWithTheChannelReadyAndShowsItsRootFillingTheWindow)
{
    ViewController controller(&rectangleEntry);
    // The host opens its channel right after creating the controller, before the entry point runs.
    QStringList hostCalls;
    MethodChannel(controller.messenger(), "quillbeam.bridge").setMethodCallHandler([&](const MethodCall &c, MethodResult r) {
        hostCalls << c.method;
        r.success("green");
    });
    QQuickWindow window;
    window.resize(320, 200);
    window.show();
    controller.attach(window);
    EXPECT_EQ(controller.window(), &window);
    QString failure;
    QObject::connect(&controller, &ViewController::entryFailed, [&](const QString &e) { failure = e; });

    ASSERT_TRUE(spinUntil([&] { return controller.rootItem() != nullptr || !failure.isEmpty(); })) << "entry never finished";
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    QQuickItem *root = controller.rootItem();
    EXPECT_EQ(hostCalls, QStringList{"colour"});
    EXPECT_EQ(root->objectName(), "root");
    EXPECT_EQ(root->property("color").value<QColor>(), QColor("green"));
    EXPECT_EQ(root->parentItem(), window.contentItem());
    EXPECT_TRUE(spinUntil([&] { return root->size() == QSizeF(320, 200); })) << root->width() << "x" << root->height();

    window.resize(640, 480);
    EXPECT_TRUE(spinUntil([&] { return root->size() == QSizeF(640, 480); })) << root->width() << "x" << root->height();
}

TEST(ViewController, IsThePluginRegistryOverTheHostsMessenger)
{
    ViewController controller([](QQmlEngine &) -> QCoro::Task<QQuickItem *> { co_return new QQuickItem; });
    PluginRegistrar &links = controller.registrarFor("deep_links");
    EXPECT_EQ(&links, &controller.registrarFor("deep_links"));
    EXPECT_EQ(&links.messenger(), &controller.messenger());
    EXPECT_EQ(&links.engine(), &controller.engine());
    EXPECT_TRUE(controller.hasPlugin("deep_links"));
    EXPECT_FALSE(controller.hasPlugin("window_manager"));
    controller.registrarFor("window_manager");
    controller.registrarFor("deep_links");
    EXPECT_EQ(controller.pluginNames(), (QStringList{"deep_links", "window_manager"}));

    // What a plug-in publishes is read back only as the kind it was published as.
    EXPECT_FALSE(links.hasFacility());
    links.publish(std::make_shared<QString>("served"));
    ASSERT_NE(links.facility<QString>(), nullptr);
    EXPECT_EQ(*links.facility<QString>(), "served");
    EXPECT_EQ(links.facility<int>(), nullptr);
    EXPECT_FALSE(controller.registrarFor("window_manager").hasFacility());
    EXPECT_TRUE(spinUntil([&] { return controller.rootItem() != nullptr; }));
}

TEST(ViewController, AnEntryPointThatFailsIsReportedAndTheLogicMessengerGoesWithTheController)
{
    QString failure;
    {
        ViewController controller([](QQmlEngine &) -> QCoro::Task<QQuickItem *> {
            throw std::runtime_error("no settings");
            co_return nullptr;
        });
        EXPECT_NE(logicMessenger(), nullptr);
        QObject::connect(&controller, &ViewController::entryFailed, [&](const QString &e) { failure = e; });
        EXPECT_TRUE(spinUntil([&] { return !failure.isEmpty(); }));
        EXPECT_EQ(controller.rootItem(), nullptr);
    }
    EXPECT_EQ(failure, "no settings");
    EXPECT_EQ(logicMessenger(), nullptr);
}
