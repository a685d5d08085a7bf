import QtQuick

// The start/stop button: blue while stopped, red while running.
Rectangle {
    id: button
    property string text: ""
    property bool running: false
    signal clicked()

    height: 32
    radius: 8
    border.width: 0
    border.color: "transparent"
    color: area.pressed ? (running ? "#B92C2C" : "#2D65D0")
         : area.containsMouse ? (running ? "#D63E3E" : "#4C8DF7")
         : (running ? "#E84D4D" : "#3B82F6")

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }

    Text {
        anchors.centerIn: parent
        text: button.text
        color: "#FFFFFF"
        font.pixelSize: 14
        font.weight: Font.Normal
    }
}
