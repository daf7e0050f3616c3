/*
 * Prepares Qt Quick for the logic library's view and supplies the function that builds it. The
 * build decides which view that is: with the interface library its own builder is handed on,
 * otherwise a small QML page is compiled from the text below.
 */
#include "logic_view.h"

#include "bridge/core/debug_output.h"
#include "embedding/view/scene_graph.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <stdexcept>

#ifdef QUILLBEAM_HAVE_UI
#include "ui/app/ui_main.h"
#endif

void prepareLogicView()
{
    useSoftwareSceneGraphUnlessChosen();
#ifdef QUILLBEAM_HAVE_UI
    useBridgeStyle();
#endif
}

#ifdef QUILLBEAM_HAVE_UI
// The callback is ignored here, because uiBuildView is handed on as it is.
ViewController::BuildView logicViewBuilder(std::function<bool()>)
{
    return &uiBuildView;
}
#else
// The engine behind a plain page: enough for the tray, Keep Running and quitting to work in a build without
// the interface.
ViewController::BuildView logicViewBuilder(std::function<bool()> paired)
{
    // The callback is kept and asked each time a view is built, so the page shows the pairing of
    // that moment and does not follow later changes.
    return [paired = std::move(paired)](QQmlEngine &engine) -> QQuickItem * {
        QQmlComponent component(&engine);
        component.setData(
            QByteArrayLiteral(
                "import QtQuick\n"
                "Rectangle {\n"
                "  color: '#fafafa'\n"
                "  property bool paired: false\n"
                "  Text { anchors.centerIn: parent; font.pixelSize: 20\n"
                "         text: paired ? 'QuillBeam Bridge is running.' : 'QuillBeam Bridge is not paired.' }\n"
                "}\n"),
            QUrl(QStringLiteral("qrc:/quillbeam/desktop/PlainView.qml")));
        // An empty callback counts as not paired.
        QObject *object = component.createWithInitialProperties({{QStringLiteral("paired"), paired && paired()}});
        auto *item = qobject_cast<QQuickItem *>(object);
        // Null covers both a component that could not be created and a root object that is no
        // QQuickItem; deleting a null object does nothing.
        if (!item) {
            debugPrint(QStringLiteral("[bridge] the plain view could not be built: ") + component.errorString());
            delete object;
            throw std::runtime_error(
                ("the plain view could not be built: " + component.errorString().trimmed()).toStdString());
        }
        return item;
    };
}
#endif
