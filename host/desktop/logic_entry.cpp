#include "logic_entry.h"

#include "bridge/core/debug_output.h"
#include "bridge/main.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#ifdef QUILLBEAM_HAVE_UI
#include "bridge/app/ui_main.h"
#endif

#ifndef QUILLBEAM_HAVE_UI
namespace {

// The engine with its channel to the host, shown as a plain page: enough for the tray, Keep Running and
// quitting to work in a build without the interface.
QCoro::Task<QQuickItem *> plainEntryPoint(QQmlEngine &engine)
{
    const bool paired = co_await bridgeMain();
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\n"
                                        "Rectangle {\n"
                                        "  color: '#fafafa'\n"
                                        "  property bool paired: false\n"
                                        "  Text { anchors.centerIn: parent; font.pixelSize: 20\n"
                                        "         text: paired ? 'QuillBeam Bridge is running.' : 'QuillBeam Bridge is not paired.' }\n"
                                        "}\n"),
                      QUrl(QStringLiteral("qrc:/quillbeam/desktop/PlainView.qml")));
    QObject *object = component.createWithInitialProperties({{QStringLiteral("paired"), paired}});
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        debugPrint(QStringLiteral("[bridge] the plain view could not be built: ") + component.errorString());
        delete object;
    }
    co_return item;
}

} // namespace
#endif

ViewController::LogicEntryPoint logicEntryPoint()
{
#ifdef QUILLBEAM_HAVE_UI
    return [](QQmlEngine &engine) { return uiMain(engine); };
#else
    return [](QQmlEngine &engine) { return plainEntryPoint(engine); };
#endif
}
