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

    // "This computer is already paired with …. Pair it with a new code?": asked when a pairing link arrives
    // while the console shows.
    Dialog {
        id: linkQuestion
        objectName: "linkQuestionDialog"
        title: "Pair again?"
        modal: true
        parent: root
        visible: root.app.linkQuestion !== ""
        x: Math.round((root.width - width) / 2)
        y: Math.round((root.height - height) / 2)
        width: Math.min(root.width - 32, 440)
        font.pixelSize: root.basePixelSize
        closePolicy: Popup.CloseOnEscape
        onRejected: root.app.answerLinkQuestion(false)
        onClosed: if (root.app.linkQuestion !== "") root.app.answerLinkQuestion(false)

        Column {
            width: linkQuestion.availableWidth
            spacing: 16

            Label {
                objectName: "linkQuestionText"
                width: parent.width
                text: root.app.linkQuestion
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }

            Row {
                spacing: 8
                anchors.right: parent.right
                Button {
                    objectName: "linkQuestionNo"
                    text: "Keep this pairing"
                    flat: true
                    font.capitalization: Font.MixedCase
                    onClicked: root.app.answerLinkQuestion(false)
                }
                Button {
                    objectName: "linkQuestionYes"
                    text: "Pair with the new code"
                    flat: true
                    font.capitalization: Font.MixedCase
                    onClicked: root.app.answerLinkQuestion(true)
                }
            }
        }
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
