import QtQuick

// A coloured pill with white text; as wide as its text plus 20 px.
Rectangle {
    id: badge
    property alias text: label.text
    height: 24
    width: label.implicitWidth + 20
    radius: 11
    color: "#4B5261"
    border.width: 0

    Text {
        id: label
        x: 10
        y: (badge.height - height) / 2
        color: "#FFFFFF"
        font.pixelSize: 13
    }
}
