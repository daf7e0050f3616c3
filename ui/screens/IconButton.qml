// An icon-only tool bar button: the style's tool button showing one of the screens' icons in the colour the
// style gives a tool button's icon.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ToolButton {
    id: control

    property string glyph

    contentItem: Item {
        implicitWidth: control.icon.width
        implicitHeight: control.icon.height
        GlyphIcon {
            anchors.centerIn: parent
            glyph: control.glyph
            size: control.icon.width
            color: control.icon.color
        }
    }
}
