// One of the screens' icons (icons/<name>.svg), tinted.
import QtQuick
import QuillBeam.Ui

GlyphShape {
    property int size: 24

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
}
