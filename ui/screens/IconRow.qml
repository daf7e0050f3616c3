// A compact row of a card: an icon, a title and an optional subtitle in smaller type, wrapping as needed.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

RowLayout {
    id: row

    property string icon
    property color iconColor: Material.foreground
    property int iconSize: 24
    property string title
    property string subtitle
    property color titleColor: Material.primaryTextColor
    property int smallPixelSize: 12
    property bool monospaceSubtitle: false
    // What the row's icon means, for screen readers and tests ("good", "warning", "down", "neutral", ...).
    property string iconRole

    spacing: 14

    GlyphIcon {
        objectName: row.objectName ? row.objectName + "Icon" : ""
        glyph: row.icon
        size: row.iconSize
        color: row.iconColor
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: row.subtitle ? 2 : 0
        Accessible.name: row.iconRole
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2

        Label {
            objectName: row.objectName ? row.objectName + "Title" : ""
            text: row.title
            color: row.titleColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: row.objectName ? row.objectName + "Subtitle" : ""
            visible: row.subtitle.length > 0
            text: row.subtitle
            color: row.Material.secondaryTextColor
            font.pixelSize: row.smallPixelSize
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
