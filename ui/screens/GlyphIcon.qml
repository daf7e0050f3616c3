// One of the screens' icons (icons/<name>.svg), tinted.
import QtQuick
import QtQuick.Controls.impl

IconImage {
    property string glyph
    property int size: 24

    source: glyph ? "icons/" + glyph + ".svg" : ""
    sourceSize: Qt.size(size, size)
    width: size
    height: size
}
