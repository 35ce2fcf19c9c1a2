import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// Account statistics: the usage counters the account's phones synchronised, summed, for all time,
// today or the last seven days, with the details panel under them; refresh and the shared reset.
// Pushed by the workspace's page navigator; back and Escape go through it.
Page {
    id: page
    objectName: "usage-page"
    required property CloudUsagePageModel model
    readonly property var scheme: QuenloTheme.scheme(Material.theme === Material.Dark)

    Binding { target: page.model; property: "english"; value: page.AppLanguageScope.isEnglish }

    function goBack() {
        const view = page.StackView.view
        if (view && typeof view.goBack === "function")
            view.goBack()
        else
            page.model.requestClose()
    }

    header: PageHeader {
        title: "Hesap istatistikleri"
        backObjectName: "usage-back"
        onBack: page.goBack()
    }

    Connections {
        target: page.model
        function onScrollToTop() {
            if (flick.contentY !== 0) {
                scrollBack.from = flick.contentY
                scrollBack.restart()
            }
        }
        function onStateChanged() {
            if (page.model.resetDialogOpen && !resetDialog.visible)
                resetDialog.open()
            else if (!page.model.resetDialogOpen && resetDialog.visible)
                resetDialog.close()
        }
    }

    NumberAnimation {
        id: scrollBack
        objectName: "usage-scroll-back"
        target: flick
        property: "contentY"
        to: 0
        duration: 200
        easing.type: Easing.OutCubic
    }

    Flickable {
        id: flick
        objectName: "usage-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(720, flick.width - 32)
            x: (flick.width - width) / 2
            y: 24
            spacing: 16

            AppText {
                Layout.fillWidth: true
                text: "Hesaptaki toplam ve bu cihazdaki sayımlar ayrı gösterilir. Yalnız sayılar, kullanım süreleri ve gün dağılımı eşitlenir."
                wrapMode: Text.Wrap
            }
            TabBar {
                id: periods
                objectName: "usage-period"
                Layout.fillWidth: true
                currentIndex: page.model.period
                onCurrentIndexChanged: page.model.period = currentIndex
                Repeater {
                    model: [
                        { key: "total", text: "Toplam" },
                        { key: "today", text: "Bugün" },
                        { key: "week", text: "Son 7 gün" }
                    ]
                    TabButton {
                        required property var modelData
                        objectName: "usage-period-" + modelData.key
                        font.capitalization: Font.MixedCase
                        text: AppLanguageScope.texts.get(modelData.text)
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.model.busy
                spacing: 4
                ProgressBar {
                    objectName: "usage-progress"
                    Layout.fillWidth: true
                    indeterminate: true
                }
                AppText { text: "İşlem sürüyor…" }
            }
            AppText {
                objectName: "usage-message"
                Layout.fillWidth: true
                visible: page.model.message !== ""
                text: page.model.message
                wrapMode: Text.Wrap
                color: page.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: shownText
            }
            Pane {
                objectName: "usage-counts"
                Layout.fillWidth: true
                visible: page.model.hasResult
                padding: 16
                background: Rectangle { radius: QuenloTheme.cornerRadius; color: page.scheme.surfaceVariant }
                contentItem: ColumnLayout {
                    spacing: 8
                    AppText {
                        text: "Son alınan hesap toplamları"
                        font.pixelSize: 16
                        font.weight: Font.Medium
                    }
                    Repeater {
                        model: page.model.counts
                        RowLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            AppText {
                                Layout.fillWidth: true
                                text: modelData.label
                            }
                            Label {
                                objectName: "usage-count-" + index
                                text: modelData.value
                                textFormat: Text.PlainText
                                font.bold: true
                            }
                        }
                    }
                }
            }
            AppText {
                objectName: "usage-devices"
                Layout.fillWidth: true
                visible: page.model.hasResult
                text: "{value1} cihazın eşitlenmiş kaydı. Cihazların kendi gün etiketleri kullanılır. Eski toplamların gün dağılımı bulunmayabilir."
                values: ({ value1: String(page.model.devices) })
                wrapMode: Text.Wrap
                color: page.scheme.textOnSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                IconTextButton {
                    objectName: "usage-refresh"
                    glyph: Icons.refresh
                    label: "Hesap özetini yenile"
                    highlighted: true
                    enabled: !page.model.busy
                    onClicked: page.model.refresh()
                }
                IconTextButton {
                    objectName: "usage-reset"
                    glyph: "\ue042"
                    label: "Tüm cihazlarda sayımları sıfırla"
                    outlined: true
                    enabled: !page.model.busy
                    onClicked: page.model.reset()
                }
            }
            AppText {
                Layout.fillWidth: true
                text: "Özeti yenileyerek diğer cihazların son eşitlenmiş sayımlarını görebilirsiniz. Ekrandan çıkmak başlamış sunucu işlemini geri almaz."
                wrapMode: Text.Wrap
                color: page.scheme.textOnSurfaceVariant
            }
            UsageDetailsPanel {
                objectName: "usage-details"
                Layout.fillWidth: true
                visible: page.model.hasResult
                title: "Hesap ayrıntılı sayımları"
                buttons: page.model.buttons
                unclassified: page.model.unclassified
                gamepadStarts: page.model.gamepadStarts
            }
        }
    }

    AppDialog {
        id: resetDialog
        objectName: "usage-reset-dialog"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        height: Math.min(implicitHeight, page.height - 48)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        header: DialogTitle {
            objectName: "usage-reset-dialog-title"
            text: "Hesap sayımları sıfırlansın mı?"
        }
        contentItem: Flickable {
            implicitHeight: resetText.implicitHeight
            contentHeight: resetText.implicitHeight
            clip: true
            AppText {
                id: resetText
                width: parent.width
                text: "Hesabınızdaki tüm eşitlenmiş sayımlar sıfırlanacak. Daha önce eşitlenmiş çevrimdışı cihazlar yeniden eşitlenince eski sayımlarını temizler. Bu işlem geri alınamaz; profiliniz ve kontrol ayarlarınız korunur."
                wrapMode: Text.Wrap
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "usage-reset-no"
                flat: true
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerReset(false)
            }
            FilledButton {
                objectName: "usage-reset-yes"
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Tüm cihazlarda sıfırla")
                onClicked: page.model.answerReset(true)
            }
        }
        // Escape or a click outside counts as no.
        onClosed: {
            if (page.model.resetDialogOpen)
                page.model.answerReset(false)
        }
    }
}
