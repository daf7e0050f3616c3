// An elevation shadow approximated with a few translucent rounded rectangles beneath the item it fills. It
// needs no shader, so the software scene graph draws it exactly as the GPU one does (the style's own
// elevation effect is a shader that the software scene graph leaves out, taking the item with it).
import QtQuick

Item {
    id: shadow

    // 1 for cards and the switch handle, 4 for title bars, higher for popups.
    property int elevation: 1
    property real radius: 2
    // A title bar's shadow falls only below it.
    property bool fullWidth: false

    readonly property int rings: Math.min(elevation, 3) + 1
    readonly property int drop: Math.max(1, Math.round(elevation / 2))

    anchors.fill: parent
    z: -1

    // Each ring one pixel wider and fainter than the one inside it. Four plain rectangles rather than a
    // Repeater: a window holds a dozen shadows, and a model for each costs more than the rings.
    component Ring: Rectangle {
        required property Item shadow
        required property int grow
        visible: grow < shadow.rings
        x: shadow.fullWidth ? 0 : -grow
        y: shadow.drop - grow
        width: shadow.width + (shadow.fullWidth ? 0 : 2 * grow)
        height: shadow.height + 2 * grow
        radius: shadow.radius + grow
        color: Qt.rgba(0, 0, 0, 0.16 / (grow + 1))
    }
    Ring { shadow: shadow; grow: 0 }
    Ring { shadow: shadow; grow: 1 }
    Ring { shadow: shadow; grow: 2 }
    Ring { shadow: shadow; grow: 3 }
}
