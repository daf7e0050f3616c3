#include "logic_entry.h"

#include "bridge/core/debug_output.h"
#include "bridge/main.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <memory>
#include <stdexcept>

#ifdef QUILLBEAM_HAVE_UI
#include "bridge/app/ui_main.h"
#endif

#ifndef QUILLBEAM_HAVE_UI
namespace {

// Coroutines take what they need as parameters: a lambda's captures would not outlive the lambda.
QCoro::Task<> startPlain(std::shared_ptr<bool> paired)
{
    *paired = co_await bridgeMain();
}

// The engine with its channel to the host, shown as a plain page: enough for the tray, Keep Running and
// quitting to work in a build without the interface.
ViewController::LogicEntryPoint plainEntryPoint()
{
    auto paired = std::make_shared<bool>(false);
    return {
        [paired] { return startPlain(paired); },
        [paired](QQmlEngine &engine) -> QQuickItem * {
            QQmlComponent component(&engine);
            component.setData(QByteArrayLiteral("import QtQuick\n"
                                                "Rectangle {\n"
                                                "  color: '#fafafa'\n"
                                                "  property bool paired: false\n"
                                                "  Text { anchors.centerIn: parent; font.pixelSize: 20\n"
                                                "         text: paired ? 'QuillBeam Bridge is running.' : 'QuillBeam Bridge is not paired.' }\n"
                                                "}\n"),
                              QUrl(QStringLiteral("qrc:/quillbeam/desktop/PlainView.qml")));
            QObject *object = component.createWithInitialProperties({{QStringLiteral("paired"), *paired}});
            auto *item = qobject_cast<QQuickItem *>(object);
            if (!item) {
                debugPrint(QStringLiteral("[bridge] the plain view could not be built: ") + component.errorString());
                delete object;
                throw std::runtime_error(("the plain view could not be built: " + component.errorString().trimmed()).toStdString());
            }
            return item;
        },
    };
}

} // namespace
#endif

ViewController::LogicEntryPoint logicEntryPoint()
{
#ifdef QUILLBEAM_HAVE_UI
    return {&uiMain, &uiBuildView};
#else
    return plainEntryPoint();
#endif
}
