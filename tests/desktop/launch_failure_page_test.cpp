// A broken install: the logic library's interface imports a QML module that cannot load. The window then
// shows a page that says what failed and where the log is, instead of staying blank.
#include "desktop/launch_failure_page.h"
#include "platform/system_log.h"

#include "embedding/view/view_controller.h"

#include <QCoreApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// An interface whose root needs a module that is not installed, failing as the real entry point does.
QQuickItem *interfaceWithAMissingModule(QQmlEngine &engine)
{
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QuillBeam.NotInstalled\nItem {}\n",
                      QUrl(QStringLiteral("qrc:/broken/BridgeAppView.qml")));
    if (!component.isReady())
        throw std::runtime_error(
            ("the interface could not be loaded: " + component.errorString().trimmed()).toStdString());
    return qobject_cast<QQuickItem *>(component.create());
}

QCoro::Task<> startsFine()
{
    co_return;
}

TEST(LaunchFailurePage, AnInterfaceThatCannotLoadShowsWhatFailedAndWhereTheLogIs)
{
    SystemLogCapture log;
    QQuickWindow window;
    window.resize(480, 640);
    ViewController controller({startsFine, interfaceWithAMissingModule});
    showEntryFailures(controller, window);
    controller.attach(window);
    window.show();

    LaunchFailurePage *page = nullptr;
    for (int pass = 0; pass < 500 && !page; ++pass) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        page = window.contentItem()->findChild<LaunchFailurePage *>(QStringLiteral("launchFailurePage"));
    }
    ASSERT_NE(page, nullptr) << "the window stayed blank";
    EXPECT_EQ(controller.rootItem(), nullptr);
    const QString text = page->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("QuillBeam Bridge could not start its interface.")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        QStringLiteral("What failed: the interface could not be loaded: qrc:/broken/BridgeAppView.qml:2")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("module \"QuillBeam.NotInstalled\" is not installed")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("The log has the details: "))) << text.toStdString();
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(
        QStringLiteral("Interface: could not start: the interface could not be loaded: ")));

    // The page fills the window and follows it, and it is drawn: not a blank window.
    EXPECT_EQ(page->size(), QSizeF(480, 640));
    window.resize(600, 700);
    for (int pass = 0; pass < 100 && page->size() != QSizeF(600, 700); ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(page->size(), QSizeF(600, 700));
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QColor background = image.pixelColor(2, 2);
    int inked = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            inked += image.pixelColor(x, y) != background ? 1 : 0;
    EXPECT_GT(inked, 100) << "nothing was drawn on the page";
}

} // namespace
