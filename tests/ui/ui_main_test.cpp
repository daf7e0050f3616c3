// The logic library's entry point as the desktop host starts it: inside the view controller, with the host's
// end of "quillbeam.bridge" open, on a device that is not paired.
#include "embedding/method_channel.h"
#include "embedding/view/view_controller.h"
#include "ui/app/ui_main.h"

#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

TEST(UiMain, InTheViewControllerItShowsThePairingScreenAndTellsTheHostTheStatus)
{
    ViewController controller({uiMain, uiBuildView});
    QStringList hostHeard;
    MethodChannel host(controller.messenger(), QStringLiteral("quillbeam.bridge"));
    host.setMethodCallHandler([&hostHeard](const MethodCall &call, MethodResult result) {
        hostHeard << call.method +
                         (call.argument.isString() ? QStringLiteral(" ") + call.argument.toString() : QString());
        if (call.method == QStringLiteral("dock.visible"))
            result.success(EncodableValue(true));
        else
            result.success();
    });
    QQuickWindow window;
    window.resize(480, 800);
    controller.attach(window);
    window.show();

    for (int i = 0; i < 400 && !controller.rootItem(); ++i)
        QTest::qWait(5);
    ASSERT_NE(controller.rootItem(), nullptr);
    EXPECT_EQ(controller.rootItem()->objectName(), "bridgeApp");
    EXPECT_EQ(controller.rootItem()->width(), 480);
    // Controls the interface does not name come from Material too, and the platform's style is not loaded.
    EXPECT_EQ(QQuickStyle::name(), "Material");
    auto *stack = controller.rootItem()->findChild<QQuickItem *>(QStringLiteral("stack"));
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->property("currentItem").value<QQuickItem *>()->objectName(), "pairingPage");

    for (int i = 0; i < 200 && !hostHeard.contains(QStringLiteral("setStatus 🖨 Bridge: Not paired")); ++i)
        QTest::qWait(5);
    EXPECT_TRUE(hostHeard.contains(QStringLiteral("setStatus 🖨 Bridge: Not paired")))
        << hostHeard.join(", ").toStdString();
    host.setMethodCallHandler({});
}
