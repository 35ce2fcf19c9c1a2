import QtQuick
import QtQuick.Controls
import Quenlo.Ui

// One icon: a glyph of Icons (for example Icons.translate) in the icon font.
Label {
    property string glyph
    property int size: 24

    text: glyph
    textFormat: Text.PlainText
    font.family: Icons.family
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
