import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The profile editor: a draft of one profile on three tabs. Pushed on a StackView; closes itself
// (pops) when the model settles a save or a leave, and asks closed() of whoever opened it.
Page {
    id: page
    required property ControlProfileEditorModel model
    signal closed()
    readonly property ControlIcons icons: ControlIcons {}
    readonly property bool onTop: !StackView.view || StackView.status === StackView.Active

    focus: true
    // Escape is the system's back: let through or refused as the model decides.
    Keys.onEscapePressed: if (page.model.requestClose()) page.model.leave()

    Binding { target: page.model; property: "covered"; value: !page.onTop || discard.visible }

    function close() {
        if (StackView.view && StackView.view.currentItem === page)
            StackView.view.pop()
        page.closed()
    }

    Connections {
        target: page.model
        function onCloseRequested() { if (page.onTop) page.close() }
        function onRevealResult() {
            const list = tabs.itemAt(tabBar.currentIndex)
            if (list)
                reveal.createObject(page, { target: list }).start()
        }
        function onStateChanged() { if (page.model.discardAsked && !discard.visible) discard.open() }
    }
    Component {
        id: reveal
        NumberAnimation {
            property: "contentY"
            to: 0
            duration: 180
            easing.type: Easing.OutCubic
        }
    }

    header: PageHeader {
        title: "Profil ayarlarını düzenle"
        backObjectName: "editor-back"
        backEnabled: !page.model.saving
        onBack: page.model.leave()
    }

    ColumnLayout {
        id: content
        width: Math.min(800, page.width)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        spacing: 0

        Label {
            objectName: "editor-name"
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.bottomMargin: 0
            text: page.model.profileName
            textFormat: Text.PlainText
            font.pixelSize: 22
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Label {
            objectName: "editor-source"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: page.model.source
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText
        }
        TabBar {
            id: tabBar
            Layout.fillWidth: true
            // The tab labels read the same in both languages.
            TabButton { objectName: "editor-tab-mouse"; text: "Mouse" }
            TabButton { objectName: "editor-tab-keyboard"; text: "Keyboard" }
            TabButton { objectName: "editor-tab-gamepad"; text: "Gamepad" }
        }
        StackLayout {
            id: tabs
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabBar.currentIndex
            enabled: !page.model.saving

            function itemAt(i) { return children[i] }

            EditorTab {
                objectName: "editor-mouse"
                model: page.model
                ProfileSlider {
                    Layout.fillWidth: true
                    label: "İmleç hızı"
                    sliderObjectName: "editor-pointer-speed"
                    value: page.model.pointerSpeed
                    from: 0.25; to: 3; divisions: 40
                    onMoved: function(v) { page.model.setPointerSpeed(v) }
                }
                ProfileSlider {
                    Layout.fillWidth: true
                    label: "Kaydırma hızı"
                    sliderObjectName: "editor-scroll-speed"
                    value: page.model.scrollSpeed
                    from: 0.25; to: 3; divisions: 40
                    onMoved: function(v) { page.model.setScrollSpeed(v) }
                }
                Switch {
                    objectName: "editor-reverse-scroll"
                    checked: page.model.reverseScroll
                    text: AppLanguageScope.texts.get("Kaydırma yönünü ters çevir")
                    onToggled: page.model.setReverseScroll(checked)
                }
                KeyBindingTile {
                    objectName: "profile-mouse-binding-back"
                    Layout.fillWidth: true
                    label: "Yan düğme 1 (Geri)"
                    fallback: "Varsayılan işlev"
                    keys: page.model.backKeys
                    onChanged: function(keys) { page.model.setMouseShortcut("back", keys) }
                }
                KeyBindingTile {
                    objectName: "profile-mouse-binding-forward"
                    Layout.fillWidth: true
                    label: "Yan düğme 2 (İleri)"
                    fallback: "Varsayılan işlev"
                    keys: page.model.forwardKeys
                    onChanged: function(keys) { page.model.setMouseShortcut("forward", keys) }
                }
                SoundSection { model: page.model; mouse: true }
            }

            EditorTab {
                objectName: "editor-keyboard"
                model: page.model
                LabeledComboBox {
                    Layout.fillWidth: true
                    label: "Klavye düzeni"
                    boxObjectName: "editor-layout"
                    choices: page.model.layoutChoices
                    current: page.model.layout
                    onChosen: function(v) { page.model.setLayout(v) }
                }
                LabeledComboBox {
                    Layout.fillWidth: true
                    label: "Klavye görünümü"
                    boxObjectName: "editor-appearance"
                    choices: page.model.appearanceChoices
                    current: page.model.appearance
                    onChosen: function(v) { page.model.setAppearance(v) }
                }
                SoundSection { model: page.model; mouse: false }
            }

            EditorTab {
                objectName: "editor-gamepad"
                model: page.model
                LabeledComboBox {
                    Layout.fillWidth: true
                    label: "Gamepad görünümü"
                    boxObjectName: "editor-skin"
                    choices: page.model.skinChoices
                    current: page.model.skin
                    onChosen: function(v) { page.model.setSkin(v) }
                }
                GamepadLegendOptions {
                    Layout.fillWidth: true
                    choices: page.model.legendChoices
                    legend: page.model.legend
                    onChosen: function(v) { page.model.setLegend(v) }
                }
                ProfileSlider {
                    Layout.fillWidth: true
                    label: "Analog ölü bölge"
                    sliderObjectName: "editor-dead-zone"
                    value: page.model.deadZone
                    from: 0; to: 0.4; divisions: 40
                    onMoved: function(v) { page.model.setDeadZone(v) }
                }
                GamepadFeedbackOptions { Layout.fillWidth: true; editor: page.model }
                GamepadAnalogOptions { Layout.fillWidth: true; editor: page.model }
                Button {
                    objectName: "editor-button-mapping"
                    text: AppLanguageScope.texts.get("Gamepad tuş atamaları")
                    onClicked: page.pushMapping(buttonMappingPage, page.model.newButtonMapping())
                }
                Button {
                    objectName: "editor-keyboard-mapping"
                    text: AppLanguageScope.texts.get("Gamepad klavye atamaları")
                    onClicked: page.pushMapping(keyboardMappingPage, page.model.newKeyboardMapping())
                }
            }
        }
        Button {
            objectName: "editor-review"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            enabled: !page.model.saving
            text: AppLanguageScope.texts.get("Değişiklikleri incele")
            onClicked: {
                const view = page.StackView.view
                if (!view)
                    return
                const details = view.push(detailsPage, { model: page.model.newDetails() })
            }
        }
    }

    footer: Pane {
        Material.elevation: 4
        RowLayout {
            anchors.fill: parent
            spacing: 12
            Button {
                objectName: "editor-cancel"
                flat: true
                enabled: !page.model.saving
                text: AppLanguageScope.texts.get("İptal")
                onClicked: page.model.leave()
            }
            FilledButton {
                objectName: "editor-save"
                Layout.fillWidth: true
                enabled: !page.model.saving
                text: AppLanguageScope.texts.get(page.model.saving ? "Kaydediliyor…" : "Profili kaydet")
                onClicked: page.model.save(false)
            }
        }
    }

    function pushMapping(component, mapping) {
        const view = page.StackView.view
        if (view)
            view.push(component, { model: mapping })
    }

    Component {
        id: buttonMappingPage
        GamepadMappingPage {
            id: mappingPage
            onApplied: { page.model.takeButtonMapping(mappingPage.model); StackView.view.pop() }
            onCancelled: StackView.view.pop()
        }
    }
    Component {
        id: keyboardMappingPage
        GamepadKeyboardMappingPage {
            id: keysPage
            onApplied: { page.model.takeKeyboardMapping(keysPage.model); StackView.view.pop() }
            onCancelled: StackView.view.pop()
        }
    }
    Component {
        id: detailsPage
        ControlProfileDetailsPage {
            onDone: StackView.view.pop()
        }
    }

    AppDialog {
        id: discard
        objectName: "editor-discard"
        modal: true
        anchors.centerIn: Overlay.overlay
        closePolicy: Popup.CloseOnEscape
        header: DialogTitle { text: "Değişiklikler kaydedilmedi" }
        contentItem: AppText {
            text: "Taslak ayarları bırakıp çıkmak istiyor musunuz?"
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "editor-discard-stay"
                flat: true
                text: AppLanguageScope.texts.get("Düzenlemeye dön")
                onClicked: discard.reject()
            }
            Button {
                objectName: "editor-discard-leave"
                flat: true
                text: AppLanguageScope.texts.get("Kaydetmeden çık")
                onClicked: discard.accept()
            }
        }
        onAccepted: page.model.answerDiscard(true)
        onRejected: page.model.answerDiscard(false)
    }

    Component.onDestruction: if (page.model) page.model.detach()
}
