// The console's "More" menu, opened from the title bar's button. Built the first time it opens.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QuillBeam.Ui

Menu {
    id: moreMenu
    objectName: "moreMenu"

    required property ConsoleScreen screen
    // The button it drops from.
    required property Item opener

    parent: opener
    y: opener.height
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: moreMenu.Material.menuItemHeight
        radius: 3
        color: moreMenu.Material.dialogColor
        Shadow {
            elevation: 8
            radius: 3
        }
    }
    MenuItem {
        objectName: "menuStart"
        text: "Start the bridge"
        enabled: !moreMenu.screen.running
        onTriggered: moreMenu.screen.start()
    }
    MenuItem {
        objectName: "menuStop"
        text: "Stop the bridge"
        enabled: moreMenu.screen.running
        onTriggered: moreMenu.screen.stop()
    }
    MenuSeparator {}
    MenuItem {
        objectName: "menuQuit"
        text: "Quit"
        onTriggered: moreMenu.screen.requestQuit()
    }
}
