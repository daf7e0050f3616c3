// The console: status in the title bar, then one scrolling column of cards. Shows ConsoleScreen.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QuillBeam.Ui

Page {
    id: pageView
    objectName: "consolePage"

    property ConsoleHost page
    property BridgeApp app
    readonly property ConsoleScreen screen: page.screen

    readonly property bool dark: Material.theme === Material.Dark
    readonly property int smallPixelSize: Math.round(font.pixelSize * 0.86)
    readonly property color successColor: Material.color(Material.Green, dark ? Material.Shade300 : Material.Shade700)
    readonly property color attentionColor: Material.color(Material.Orange, dark ? Material.Shade300 : Material.Shade800)
    readonly property color errorColor: Material.color(Material.Red, dark ? Material.Shade300 : Material.Shade700)
    readonly property color disabledColor: Material.hintTextColor

    Component.onDestruction: if (app) app.release(page)

    function levelIcon(level) {
        switch (level) {
        case "good": return "check_circle"
        case "warning": return "error_outline"
        case "down": return "cancel"
        }
        return "remove_circle_outline"
    }
    function levelColor(level) {
        switch (level) {
        case "good": return successColor
        case "warning": return attentionColor
        case "down": return errorColor
        }
        return disabledColor
    }

    Connections {
        target: pageView.screen
        function onQuitConfirmationRequested() { pageView.openQuitQuestion() }
    }

    // The menu and the quit question are built the first time they are wanted: most windows never open them,
    // and their controls cost about a megabyte while the window is shown.
    Loader {
        id: quitQuestion
    }
    function openQuitQuestion() {
        if (!quitQuestion.item)
            quitQuestion.setSource("QuitQuestion.qml", {"screen": screen, "page": pageView, "errorColor": errorColor})
        quitQuestion.item.open()
    }

    // A question asked before this view was built (the window was closed and its view released) is still
    // open: it shows again once the page is the current one in a window, where a popup can open.
    function reopenQuitQuestion() {
        if (screen.quitQuestionOpen && !(quitQuestion.item && quitQuestion.item.visible) && pageView.Window.window
                && pageView.StackView.status === StackView.Active)
            openQuitQuestion()
    }
    StackView.onActivated: reopenQuitQuestion()
    onWindowChanged: Qt.callLater(reopenQuitQuestion)

    Shortcut {
        sequences: [StandardKey.Refresh, "Ctrl+R"]
        enabled: pageView.StackView.status === StackView.Active
        onActivated: pageView.screen.refresh()
    }

    header: TitleBar {
        objectName: "titleBar"
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Label {
                objectName: "consoleTitle"
                text: pageView.screen.title
                font.pixelSize: Math.round(pageView.font.pixelSize * 1.3)
                elide: Label.ElideRight
                verticalAlignment: Qt.AlignVCenter
                leftPadding: 16
                Layout.fillWidth: true
            }
            IconButton {
                objectName: "refreshButton"
                readonly property string tip: "Check again"
                glyph: "refresh"
                enabled: !pageView.screen.refreshing
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: tip
                Accessible.name: tip
                onClicked: pageView.screen.refresh()
            }
            IconButton {
                id: moreButton
                objectName: "moreButton"
                readonly property string tip: "More"
                glyph: "more_vert"
                ToolTip.visible: (hovered || visualFocus) && !(moreMenu.item && moreMenu.item.visible)
                ToolTip.text: tip
                Accessible.name: tip
                onClicked: {
                    if (!moreMenu.item)
                        moreMenu.setSource("ConsoleMenu.qml", {"screen": pageView.screen, "opener": moreButton})
                    moreMenu.item.open()
                }

                Loader {
                    id: moreMenu
                }

            }
        }
    }

    ProgressBar {
        objectName: "refreshIndicator"
        indeterminate: true
        visible: pageView.screen.refreshing
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 2
    }

    Flickable {
        id: scroller
        objectName: "consoleScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}
        // Pulling the page down past its top checks again, as on a phone.
        onDragEnded: if (contentY < -72) pageView.screen.refresh()

        ColumnLayout {
            id: column
            x: Math.max(12, (scroller.width - width) / 2)
            y: 16
            width: Math.min(scroller.width - 24, 720)
            spacing: 10

            // Who this device is paired as.
            Card {
                dark: pageView.dark
                objectName: "pairedHeader"
                Layout.fillWidth: true
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    IconRow {
                        objectName: "header"
                        icon: pageView.screen.hasSession ? "verified_user" : "link_off"
                        iconColor: pageView.screen.hasSession ? pageView.successColor : pageView.disabledColor
                        iconSize: 32
                        title: pageView.screen.headerTitle
                        subtitle: pageView.screen.headerSubtitle
                        smallPixelSize: pageView.smallPixelSize
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "unpairButton"
                        text: "Unpair"
                        flat: true
                        font.capitalization: Font.MixedCase
                        Material.foreground: pageView.errorColor
                        Layout.alignment: Qt.AlignTop
                        onClicked: pageView.screen.unpair()
                    }
                }
            }

            // A battery saver that would silence printing.
            Card {
                objectName: "oemWarning"
                visible: pageView.screen.hasBatteryWarning
                Layout.fillWidth: true
                surface: pageView.dark ? "#5c1a1a" : "#fde7e7"
                IconRow {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    icon: "battery_alert"
                    iconColor: pageView.dark ? "#ffdad6" : "#7a1010"
                    title: ""
                    subtitle: pageView.screen.batteryWarning
                    smallPixelSize: pageView.smallPixelSize
                }
            }

            SectionHeading { text: "Services" }
            Card {
                dark: pageView.dark
                objectName: "healthCard"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    Repeater {
                        model: pageView.screen.health
                        delegate: IconRow {
                            required property var modelData
                            required property int index
                            objectName: "healthRow" + index
                            icon: pageView.levelIcon(modelData.level)
                            iconColor: pageView.levelColor(modelData.level)
                            iconRole: modelData.level
                            title: modelData.title
                            subtitle: modelData.detail
                            smallPixelSize: pageView.smallPixelSize
                            Layout.fillWidth: true
                        }
                    }
                }
            }

            SectionHeading { text: "What this device can do" }
            Card {
                dark: pageView.dark
                objectName: "capabilityCard"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 10
                    Repeater {
                        model: pageView.screen.capabilities
                        delegate: IconRow {
                            required property var modelData
                            objectName: "capability_" + modelData.key
                            icon: modelData.available ? "check" : "remove"
                            iconColor: modelData.available ? pageView.successColor : pageView.disabledColor
                            iconRole: modelData.available ? "check" : "minus"
                            iconSize: 20
                            title: modelData.title
                            subtitle: modelData.description
                            smallPixelSize: pageView.smallPixelSize
                            Layout.fillWidth: true
                        }
                    }
                }
            }

            SectionHeading { text: "Keeping it running" }
            Card {
                dark: pageView.dark
                objectName: "guaranteeCard"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    Repeater {
                        model: pageView.screen.guarantees
                        delegate: IconRow {
                            required property var modelData
                            required property int index
                            objectName: "guarantee" + index
                            icon: modelData.holds ? "check" : "close"
                            iconColor: modelData.holds ? pageView.successColor : pageView.errorColor
                            iconRole: modelData.holds ? "check" : "cross"
                            iconSize: 18
                            title: modelData.text
                            Layout.fillWidth: true
                        }
                    }
                }
            }

            SectionHeading { text: "Activity" }
            Card {
                dark: pageView.dark
                objectName: "activityCard"
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 2
                    Label {
                        objectName: "emptyLog"
                        visible: pageView.screen.log.length === 0
                        text: "Nothing to report yet."
                        font.pixelSize: pageView.smallPixelSize
                        color: pageView.Material.secondaryTextColor
                    }
                    Repeater {
                        model: pageView.screen.log
                        delegate: Label {
                            required property string modelData
                            objectName: "logLine"
                            text: modelData
                            font.family: pageView.app ? pageView.app.monospaceFamily : "monospace"
                                        font.pixelSize: pageView.smallPixelSize
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            Layout.fillWidth: true
                        }
                    }
                }
            }

            SectionHeading { text: "This device" }
            Card {
                dark: pageView.dark
                objectName: "powerCard"
                Layout.fillWidth: true
                padding: 4
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 0

                    CardRow {
                        objectName: "dockRow"
                        visible: pageView.screen.dockSwitchVisible
                        Layout.fillWidth: true
                        onClicked: pageView.screen.setDockIconVisible(!dockSwitch.checked)
                        contentItem: RowLayout {
                            spacing: 12
                            IconRow {
                                objectName: "dock"
                                icon: "visibility"
                                iconColor: pageView.Material.secondaryTextColor
                                title: pageView.screen.dockToggleLabel
                                subtitle: "Turn this off to run as a background service only. The status icon stays, and opening it brings this window back."
                                smallPixelSize: pageView.smallPixelSize
                                Layout.fillWidth: true
                            }
                            BridgeSwitch {
                                id: dockSwitch
                                objectName: "dockSwitch"
                                checked: pageView.screen.dockIconVisible
                                Accessible.name: pageView.screen.dockToggleLabel
                                onToggled: pageView.screen.setDockIconVisible(checked)
                            }
                        }
                    }

                    CardRow {
                        objectName: "startStopRow"
                        Layout.fillWidth: true
                        onClicked: pageView.screen.running ? pageView.screen.stop() : pageView.screen.start()
                        contentItem: IconRow {
                            objectName: "startStop"
                            icon: pageView.screen.running ? "pause" : "play_arrow"
                            iconColor: pageView.Material.secondaryTextColor
                            title: pageView.screen.running ? "Stop the bridge" : "Start the bridge"
                            subtitle: pageView.screen.running
                                      ? "Stops printing on this device. Jobs already claimed finish first."
                                      : "Resume receiving and printing jobs."
                            smallPixelSize: pageView.smallPixelSize
                        }
                    }

                    CardRow {
                        objectName: "quitRow"
                        Layout.fillWidth: true
                        onClicked: pageView.screen.requestQuit()
                        contentItem: IconRow {
                            objectName: "quit"
                            icon: "power_settings_new"
                            iconColor: pageView.errorColor
                            title: "Quit QuillBeam Bridge"
                            titleColor: pageView.errorColor
                            subtitle: "Closes the app and stops the background service."
                            smallPixelSize: pageView.smallPixelSize
                        }
                    }
                }
            }
        }
    }
}
