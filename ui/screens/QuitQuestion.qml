// "Quit QuillBeam Bridge?": asked before the app quits, centred on the console. Built the first time it is
// asked.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QuillBeam.Ui

Dialog {
    id: quitDialog
    objectName: "quitDialog"

    required property ConsoleScreen screen
    required property Page page
    required property color errorColor

    title: "Quit QuillBeam Bridge?"
    modal: true
    parent: page
    x: Math.round((page.width - width) / 2)
    y: Math.round((page.height - height) / 2 - page.header.height / 2)
    width: Math.min(page.width - 32, 440)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        radius: 2
        color: quitDialog.Material.dialogColor
        Shadow {
            elevation: 24
            radius: 2
        }
    }
    onAccepted: screen.answerQuit(true)
    onRejected: screen.answerQuit(false)
    // Escape or a press outside: no answer, and the question is gone.
    onClosed: screen.dismissQuit()

    ColumnLayout {
        width: quitDialog.availableWidth
        spacing: 16

        Label {
            objectName: "quitText"
            text: "Printing stops on this device until the app is opened again. Jobs already claimed finish first, and the device stays paired."
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "quitCancel"
                text: "Cancel"
                flat: true
                font.capitalization: Font.MixedCase
                onClicked: quitDialog.reject()
            }
            Button {
                objectName: "quitConfirm"
                text: "Quit"
                flat: true
                font.capitalization: Font.MixedCase
                Material.foreground: quitDialog.errorColor
                onClicked: quitDialog.accept()
            }
        }
    }
}
