// A raised card holding one section of the console.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Pane {
    // Set by the page: the theme's dark scheme gets a lighter surface than the page, the light one white.
    property bool dark: false

    padding: 14
    Material.elevation: 1
    Material.background: dark ? "#424242" : "#ffffff"
}
