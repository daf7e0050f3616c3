// The pairing screen: server address, pairing code, device name and Connect. The rules live in PairingScreen.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QuillBeam.Ui

Page {
    id: pageView
    objectName: "pairingPage"

    property PairingScreen page
    property BridgeApp app

    readonly property bool dark: Material.theme === Material.Dark
    readonly property int smallPixelSize: Math.round(font.pixelSize * 0.86)
    readonly property color errorColor: Material.color(Material.Red, dark ? Material.Shade300 : Material.Shade700)

    Component.onDestruction: if (app) app.release(page)

    header: TitleBar {
        objectName: "titleBar"
        RowLayout {
            anchors.fill: parent
            spacing: 0
            IconButton {
                objectName: "backButton"
                visible: pageView.page.canGoBack
                glyph: "arrow_back"
                ToolTip.visible: hovered
                ToolTip.text: "Back"
                Accessible.name: "Back"
                onClicked: pageView.app.back()
            }
            Label {
                objectName: "pairingTitle"
                text: "Connect this device"
                font.pixelSize: Math.round(pageView.font.pixelSize * 1.3)
                elide: Label.ElideRight
                verticalAlignment: Qt.AlignVCenter
                leftPadding: pageView.page.canGoBack ? 4 : 16
                Layout.fillWidth: true
            }
        }
    }

    Shortcut {
        sequences: [StandardKey.Back, "Esc"]
        enabled: pageView.page.canGoBack && pageView.StackView.status === StackView.Active
        onActivated: pageView.app.back()
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(16, (scroller.width - width) / 2)
            y: 24
            width: Math.min(scroller.width - 32, 560)
            spacing: 10

            Label {
                objectName: "introduction"
                text: "In the web app, open Settings and choose Connect device. Enter the code it shows you."
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.bottomMargin: 8
            }

            Label {
                text: "Server address"
                font.pixelSize: pageView.smallPixelSize
                color: pageView.Material.secondaryTextColor
            }
            TextField {
                id: serverField
                objectName: "serverField"
                text: pageView.page.serverText
                placeholderText: pageView.page.productionServer
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                selectByMouse: true
                Layout.fillWidth: true
                Accessible.name: "Server address"
                onTextEdited: pageView.page.serverText = text
            }

            ServerChoices {
                id: suggested
                objectName: "suggested"
                label: "Suggested"
                servers: pageView.page.suggestedServers
                current: pageView.page.currentServer
                smallPixelSize: pageView.smallPixelSize
                shortLabel: function (address) { return pageView.page.shortLabel(address) }
                Layout.fillWidth: true
                onSelect: (address) => pageView.page.useServer(address)
            }

            ServerChoices {
                objectName: "recent"
                visible: pageView.page.recentServers.length > 0
                label: "Recently used"
                servers: pageView.page.recentServers
                current: pageView.page.currentServer
                smallPixelSize: pageView.smallPixelSize
                shortLabel: function (address) { return pageView.page.shortLabel(address) }
                Layout.fillWidth: true
                onSelect: (address) => pageView.page.useServer(address)
            }

            Label {
                text: "Pairing code"
                font.pixelSize: pageView.smallPixelSize
                color: pageView.Material.secondaryTextColor
                Layout.topMargin: 8
            }
            TextField {
                id: codeField
                objectName: "codeField"
                // Every edit goes through the screen's input rules; the binding then shows what they kept.
                text: pageView.page.codeText
                focus: true
                font.family: pageView.app ? pageView.app.monospaceFamily : "monospace"
                font.pixelSize: Math.round(pageView.font.pixelSize * 1.7)
                font.letterSpacing: Math.round(pageView.font.pixelSize * 0.45)
                inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
                selectByMouse: true
                Layout.fillWidth: true
                Accessible.name: "Pairing code"
                onTextEdited: pageView.page.editCode(text)
                onAccepted: pageView.page.connectDevice()
            }

            Label {
                text: "Name this device (optional)"
                font.pixelSize: pageView.smallPixelSize
                color: pageView.Material.secondaryTextColor
                Layout.topMargin: 8
            }
            TextField {
                id: nameField
                objectName: "nameField"
                text: pageView.page.nameText
                placeholderText: "Kitchen tablet"
                selectByMouse: true
                Layout.fillWidth: true
                Accessible.name: "Name this device (optional)"
                onTextEdited: pageView.page.nameText = text
                onAccepted: pageView.page.connectDevice()
            }

            Label {
                objectName: "errorLine"
                visible: pageView.page.hasError
                text: pageView.page.error
                color: pageView.errorColor
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            RaisedButton {
                objectName: "connectButton"
                text: pageView.page.busy ? "Connecting…" : "Connect"
                enabled: pageView.page.canConnect
                highlighted: true
                font.capitalization: Font.MixedCase
                // The dark scheme's pale accent would leave the white label unreadable.
                Material.accent: pageView.dark ? Material.color(Material.Green, Material.Shade700) : Material.Green
                Layout.fillWidth: true
                Layout.topMargin: 8
                onClicked: pageView.page.connectDevice()
                Keys.onReturnPressed: pageView.page.connectDevice()
                Keys.onEnterPressed: pageView.page.connectDevice()
            }

            Label {
                objectName: "footnote"
                text: "The code expires after two minutes and works only once."
                font.pixelSize: pageView.smallPixelSize
                color: pageView.Material.secondaryTextColor
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }
    }
}
