// The heading above a card of the console.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Label {
    font.weight: Font.DemiBold
    color: Material.accentColor
    Layout.topMargin: 10
    Layout.leftMargin: 4
}
