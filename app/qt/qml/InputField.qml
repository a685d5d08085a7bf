import QtQuick

// A bordered one-line text box. A password field passes its whole text to
// `filter` after every edit and keeps what comes back.
Rectangle {
    id: field
    property alias text: input.text
    property string placeholder: ""
    property bool is_password: false
    property var filter: null
    signal accepted()

    height: 32
    color: "#FFFFFF"
    radius: 6
    border.width: 1
    border.color: input.activeFocus ? "#3B82F6" : "#E2E8F0"

    TextInput {
        id: input
        objectName: "input"
        x: 10
        width: field.width - 20
        height: 32
        verticalAlignment: TextInput.AlignVCenter
        color: "#293042"
        font.pixelSize: 13
        clip: true
        echoMode: field.is_password ? TextInput.Password : TextInput.Normal
        onAccepted: field.accepted()
        onTextChanged: {
            if (!field.is_password)
                return
            var kept = field.filter ? field.filter(text) : ""
            if (kept !== text)
                text = kept
        }
    }

    Text {
        x: 10
        height: 32
        verticalAlignment: Text.AlignVCenter
        text: field.placeholder
        color: "#9AA3B2"
        font.pixelSize: 13
        visible: input.text === "" && !input.activeFocus
    }
}
