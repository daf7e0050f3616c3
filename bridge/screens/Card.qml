// A raised card holding one section of the console.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Pane {
    padding: 14
    Material.elevation: 1
    Material.background: Material.theme === Material.Dark ? Qt.lighter(Material.backgroundColor, 1.35) : "white"
}
