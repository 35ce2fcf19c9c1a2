import QtQuick
import QtQuick.Controls

// A menu as wide as its widest entry: the style's menu keeps one fixed width and cuts longer
// entries ("Mevcut ayarlarla güncelle") short.
Menu {
    id: menu
    width: {
        let widest = implicitWidth - leftPadding - rightPadding
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return widest + leftPadding + rightPadding
    }
}
