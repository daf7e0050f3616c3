// The root of the interface: the app's one navigation stack, mirroring BridgeApp's pages, in the Material
// style with a light and a dark scheme from one green accent.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QuillBeam.Ui

Item {
    id: root
    objectName: "bridgeApp"

    required property BridgeApp app
    // Material.System follows the system's appearance; the screenshot tool picks one explicitly.
    property int colorScheme: Material.System
    // Text follows the system's font size, never smaller than the style's own.
    property int basePixelSize: Math.max(14, Math.round(Qt.application.font.pointSizeF > 0
                                                        ? Qt.application.font.pointSizeF * 4 / 3
                                                        : Qt.application.font.pixelSize))

    implicitWidth: 520
    implicitHeight: 760

    Material.theme: colorScheme
    // One green: the title bars in a shade deep enough for white text, the accent as the scheme wants it.
    Material.primary: Material.color(Material.Green, Material.Shade700)
    Material.accent: Material.Green

    Rectangle {
        anchors.fill: parent
        color: root.Material.backgroundColor
    }

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        focus: true
        font.pixelSize: root.basePixelSize
    }

    Component {
        id: pairingPage
        PairingPage {}
    }

    Component {
        id: consolePage
        ConsolePage {}
    }

    function componentFor(page) {
        return page.kind === "console" ? consolePage : pairingPage
    }

    Connections {
        target: root.app
        function onPagePushed(page) {
            stack.push(root.componentFor(page), {"page": page, "app": root.app})
        }
        function onPagesReplaced(page) {
            stack.replace(null, root.componentFor(page), {"page": page, "app": root.app})
        }
        function onPagePopped() {
            stack.pop()
        }
    }

    // A view may be built again while the app runs (a window closed long enough is released): it shows the
    // whole stack the app holds, not only its first page.
    Component.onCompleted: {
        const pages = app.pages
        for (let i = 0; i < pages.length; ++i)
            stack.push(componentFor(pages[i]), {"page": pages[i], "app": app}, StackView.Immediate)
        app.shown()
    }
}
