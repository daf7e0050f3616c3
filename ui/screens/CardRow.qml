// A pressable row of a card: the style's list row, with its ripple clipped to the row. The style's own
// ripple is a circle as wide as the row's diagonal, which the software scene graph keeps as an image of that
// size (about 0.8 MB for a console row) even while nobody hovers it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

ItemDelegate {
    id: control

    background: Rectangle {
        implicitHeight: control.Material.delegateHeight
        color: control.highlighted ? control.Material.listHighlightColor : "transparent"

        Ripple {
            width: parent.width
            height: parent.height
            // Any radius makes the ripple fill the row instead of a circle around it; one this small draws
            // the same square corners.
            clipRadius: 0.5
            pressed: control.pressed
            anchor: control
            active: enabled && (control.down || control.visualFocus || control.hovered)
            color: control.Material.rippleColor
        }
    }
}
