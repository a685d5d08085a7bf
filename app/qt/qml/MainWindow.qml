import QtQuick
import QtQuick.Layouts
import QtQuick.Window

// The program's only window. Its properties and the four callbacks (through
// the `callbacks` object the program sets) are its whole interface; it holds
// no logic of its own.
Window {
    id: root
    width: 520
    height: 340
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 340
    maximumHeight: 340
    color: "#FFFFFF"
    title: "Quorvane-B v" + version

    property string account: ""
    property string password: ""
    property string version: "1.1.9"
    property string button_text: "启  动"
    property bool running: false
    property bool polling: false
    property string run_badge_text: "○ 未启动"
    property color run_badge_color: "#4B5261"
    property string link_badge_text: "— 未连接"
    property color link_badge_color: "#4B5261"
    property string state_text: "○ 未启动"
    property color state_color: "#4B5261"
    property string link_text: "未连接"
    property color link_color: "#4B5261"
    property string latency_text: "延迟 —"
    property color latency_color: "#4B5261"

    // start_clicked(), stop_clicked(), tick(), filter_password(text).
    property QtObject callbacks: null

    function start_clicked() { if (callbacks) callbacks.start_clicked() }
    function stop_clicked() { if (callbacks) callbacks.stop_clicked() }
    function tick() { if (callbacks) callbacks.tick() }
    function filter_password(text) { return callbacks ? callbacks.filter_password(text) : "" }
    // What a click on the action button does.
    function click_action() { if (running) stop_clicked(); else start_clicked() }

    // Two-way between the properties and the fields, without bindings: the
    // password filter writes its field, which would end a binding on it.
    onAccountChanged: if (accountField.text !== account) accountField.text = account
    onPasswordChanged: if (passwordField.text !== password) passwordField.text = password

    Timer {
        interval: 2000
        repeat: true
        running: root.polling
        onTriggered: root.tick()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 6

            Text {
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                text: "Quorvane-B"
                font.pixelSize: 22
                font.weight: 700
                color: "#1A2138"
            }
            Text {
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                text: " · 诊断端 v" + root.version
                font.pixelSize: 14
                color: "#4B5261"
            }
            Item { Layout.preferredWidth: 0 }
            Badge {
                objectName: "run_badge"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: width
                text: root.run_badge_text
                color: root.run_badge_color
            }
            Badge {
                objectName: "link_badge"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: width
                text: root.link_badge_text
                color: root.link_badge_color
            }
            Item { Layout.fillWidth: true }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.minimumHeight: credentials.implicitHeight + 24
            color: "#FFFFFF"
            border.width: 1
            border.color: "#E2E8F0"
            radius: 10

            ColumnLayout {
                id: credentials
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                Text {
                    text: "① 账号 / 密码"
                    font.pixelSize: 14
                    font.weight: 700
                    color: "#1A2138"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        Layout.preferredWidth: 64
                        Layout.fillHeight: true
                        verticalAlignment: Text.AlignVCenter
                        text: "账号"
                        color: "#4B5261"
                    }
                    InputField {
                        id: accountField
                        objectName: "account_field"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        placeholder: "账号"
                        onTextChanged: root.account = text
                        onAccepted: root.start_clicked()
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        Layout.preferredWidth: 64
                        Layout.fillHeight: true
                        verticalAlignment: Text.AlignVCenter
                        text: "密码"
                        color: "#4B5261"
                    }
                    InputField {
                        id: passwordField
                        objectName: "password_field"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        placeholder: "密码"
                        is_password: true
                        filter: root.filter_password
                        onTextChanged: root.password = text
                        onAccepted: root.start_clicked()
                    }
                }
            }
        }

        ActionButton {
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            height: 42
            text: root.button_text
            running: root.running
            onClicked: root.click_action()
        }

        // The status card takes the height left over, whatever its texts
        // need: a text that wraps never moves the blocks above it.
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 48
            clip: true
            color: "#FFFFFF"
            border.width: 1
            border.color: "#E2E8F0"
            radius: 10

            RowLayout {
                id: status
                anchors.fill: parent
                anchors.margins: 12
                spacing: 6

                // A failure's text can be longer than the row: the state and
                // link texts then wrap, between words, within what the other
                // texts leave.
                property real room: width - 40 - dot1.implicitWidth - dot2.implicitWidth
                                    - latencyText.implicitWidth - 5 * spacing

                Text { Layout.preferredWidth: 40; text: "状态"; color: "#4B5261" }
                Text {
                    id: stateText
                    objectName: "state_text"
                    text: root.state_text; color: root.state_color
                    wrapMode: Text.Wrap
                    Layout.maximumWidth: Math.max(status.room - linkText.implicitWidth, status.room / 2)
                }
                Text { id: dot1; text: "·"; color: "#4B5261" }
                Text {
                    id: linkText
                    objectName: "link_text"
                    text: root.link_text; color: root.link_color
                    wrapMode: Text.Wrap
                    Layout.maximumWidth: Math.max(status.room - stateText.implicitWidth, status.room / 2)
                }
                Text { id: dot2; text: "·"; color: "#4B5261" }
                Text { id: latencyText; text: root.latency_text; color: root.latency_color }
                Item { Layout.fillWidth: true }
            }
        }
    }
}
