// A raised card holding one section of the console.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Pane {
    id: card
    // Set by the page: the theme's dark scheme gets a lighter surface than the page, the light one white.
    property bool dark: false
    property color surface: dark ? "#424242" : "#ffffff"

    padding: 14
    Material.background: surface

    background: Rectangle {
        color: card.surface
        radius: 2
        Shadow {
            elevation: 1
            radius: 2
        }
    }
}
