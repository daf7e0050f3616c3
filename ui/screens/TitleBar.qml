// A page's green title bar with white text: the style's tool bar with a shadow every renderer draws.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ToolBar {
    id: bar
    Material.foreground: "white"

    background: Rectangle {
        implicitHeight: 48
        color: bar.Material.toolBarColor
        Shadow {
            elevation: 4
            radius: 0
            fullWidth: true
        }
    }
}
