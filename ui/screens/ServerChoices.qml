// A group of server address chips under a small caption; the chip equal to `current` is selected.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

ColumnLayout {
    id: group

    property string label
    property var servers: []
    property string current
    property int smallPixelSize: 12
    property var shortLabel: function (address) { return address }
    signal select(string address)

    spacing: 6

    Label {
        objectName: group.objectName + "Caption"
        text: group.label
        color: group.Material.secondaryTextColor
        font.pixelSize: group.smallPixelSize
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        Repeater {
            model: group.servers
            delegate: AbstractButton {
                id: chip
                required property string modelData
                required property int index
                readonly property string address: modelData
                readonly property bool selected: modelData === group.current

                objectName: group.objectName + "Chip" + index
                text: group.shortLabel(modelData)
                checked: selected
                focusPolicy: Qt.StrongFocus
                leftPadding: selected ? 8 : 14
                rightPadding: 14
                topPadding: 6
                bottomPadding: 6
                spacing: 6
                implicitWidth: leftPadding + rightPadding + implicitContentWidth
                implicitHeight: Math.max(implicitBackgroundHeight, topPadding + bottomPadding + implicitContentHeight)
                width: Math.min(implicitWidth, group.width)
                onClicked: group.select(modelData)
                Keys.onReturnPressed: group.select(modelData)
                Keys.onEnterPressed: group.select(modelData)

                Accessible.role: Accessible.RadioButton
                Accessible.name: text

                contentItem: RowLayout {
                    spacing: chip.spacing
                    GlyphIcon {
                        visible: chip.selected
                        glyph: "check"
                        size: 18
                        color: chip.Material.accentColor
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Label {
                        text: chip.text
                        elide: Text.ElideRight
                        color: chip.Material.primaryTextColor
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                    }
                }

                background: Rectangle {
                    implicitHeight: 34
                    radius: 8
                    color: chip.selected ? Qt.rgba(chip.Material.accentColor.r, chip.Material.accentColor.g, chip.Material.accentColor.b, 0.22)
                                         : (chip.hovered ? Qt.rgba(chip.Material.foreground.r, chip.Material.foreground.g, chip.Material.foreground.b, 0.06) : "transparent")
                    border.width: chip.visualFocus ? 2 : 1
                    border.color: chip.visualFocus ? chip.Material.accentColor
                                                   : (chip.selected ? "transparent" : chip.Material.dividerColor)
                }
            }
        }
    }
}
