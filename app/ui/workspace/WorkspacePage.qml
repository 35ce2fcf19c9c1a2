import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quenlo.Ui

// The workspace: app bar, account block, the workspace's messages and the host panel (listener
// stopped or running). Keeps no state of its own: everything is read from the view model, which
// signals `changed` after every redraw of the workspace.
Page {
    id: page
    objectName: "workspace-page"
    required property WorkspacePageModel model
    readonly property WorkspaceIcons icons: WorkspaceIcons {}
    readonly property bool dark: Material.theme === Material.Dark
    readonly property color errorColor: Material.color(Material.Red, dark ? Material.Shade300 : Material.Shade700)
    readonly property color mutedColor: QuenloTheme.scheme(Material.theme === Material.Dark).secondaryText

    implicitWidth: 1100
    implicitHeight: 900

    Connections {
        target: page.model
        function onSnackBar(text) {
            const messenger = SnackBarMessenger.messenger
            if (messenger)
                messenger.show(text, {})
        }
    }

    // A tool button of the app bar: an icon with its tooltip.
    component BarButton: ToolButton {
        id: barButton
        property string glyph
        property string tip
        font.family: Icons.family
        font.pixelSize: 22
        text: glyph
        ToolTip.visible: hovered || visualFocus
        ToolTip.delay: 500
        ToolTip.text: tip
        Accessible.name: tip
    }

    header: ToolBar {
        objectName: "workspace-app-bar"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 8
            BrandLogo {
                objectName: "workspace-brand"
                showWord: false
                scale: 30 / 34
            }
            AppText {
                objectName: "workspace-title"
                Layout.fillWidth: true
                text: "Bilgisayar kontrol paneli"
                font.pixelSize: 20
                overflow: Text.ElideRight
            }
            BarButton {
                objectName: "workspace-pause"
                visible: page.model.running
                glyph: page.model.inputPaused ? page.icons.play : page.icons.pause
                // Plain texts of the design: shown as written in both languages.
                tip: page.model.inputPaused ? "Telefon kontrolüne izin ver" : "Telefon kontrolünü duraklat"
                onClicked: page.model.togglePause()
            }
            BarButton {
                objectName: "workspace-stop"
                visible: page.model.running
                glyph: page.icons.linkOff
                tip: AppLanguageScope.texts.get("Tüm bağlantıları kapat")
                onClicked: page.model.stopAllConnections()
            }
            // The control profiles, settings and profile pages come with their own screens.
            BarButton {
                objectName: "workspace-profiles"
                // The workspace itself refuses while busy or while a page is open.
                enabled: page.model.hasControlProfilesPage
                glyph: page.icons.tune
                tip: AppLanguageScope.texts.get("Kontrol profilleri")
                onClicked: page.model.openControlProfiles()
            }
            BarButton {
                id: settingsButton
                objectName: "workspace-settings"
                enabled: page.model.hasSettingsPage && page.model.themeReady && !page.model.busy
                         && !page.model.profileLoading
                glyph: page.icons.settings
                tip: AppLanguageScope.texts.get("Ayarlar")
                onClicked: page.model.openSettings()
                Rectangle {
                    objectName: "workspace-settings-badge"
                    visible: page.model.settingsBadge
                    width: 8
                    height: 8
                    radius: 4
                    color: page.errorColor
                    x: parent.width - width - 10
                    y: 10
                }
            }
            BarButton {
                objectName: "workspace-edit-profile"
                enabled: page.model.hasProfileEditorPage && !page.model.profileLoading && !page.model.busy
                glyph: page.icons.person
                tip: AppLanguageScope.texts.get("Profili düzenle")
                onClicked: page.model.editProfile()
            }
            BarButton {
                objectName: "workspace-logout"
                enabled: !page.model.busy
                glyph: page.icons.logout
                tip: AppLanguageScope.texts.get("Çıkış yap")
                onClicked: page.model.logout()
            }
        }
    }

    // The approval dialog of a pairing; opens for each request the workspace shows. Like the
    // dialogs below it belongs to the page, not to the overlay, so it speaks the page's language.
    PairApprovalDialog {
        id: approvalDialog
        model: page.model.approval
        onModelChanged: {
            if (model)
                open()
            else if (visible)
                close()
        }
    }

    // The tray's pairing dialog.
    // The question before the download page, asked by the support screens through the workspace.
    AppDialog {
        id: downloadsDialog
        objectName: "workspace-downloads-dialog"
        // Owned by the page (not the overlay), so its texts follow the page's language scope.
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, page.width - 48)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        header: DialogTitle {
            objectName: "workspace-downloads-title"
            text: "İndirme sayfasını açmadan önce kontrol duraklatılsın mı?"
        }
        contentItem: AppText {
            objectName: "workspace-downloads-content"
            text: "Telefon kontrolü etkin. Devam ederseniz basılı girişler bırakılır ve bağlantılar duraklatılır. Dönüşte kontrol kendiliğinden başlamaz."
            wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "workspace-downloads-cancel"
                flat: true
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Vazgeç")
                onClicked: page.model.answerDownloads(0)
            }
            FilledButton {
                objectName: "workspace-downloads-confirm"
                font.capitalization: Font.MixedCase
                text: AppLanguageScope.texts.get("Duraklat ve aç")
                onClicked: page.model.answerDownloads(1)
            }
        }
        // Closed any other way: no answer (after an answer this does nothing).
        onClosed: page.model.answerDownloads(-1)
    }
    Connections {
        target: page.model
        function onDownloadsQuestionChanged() {
            if (page.model.downloadsQuestion)
                downloadsDialog.open()
            else
                downloadsDialog.close()
        }
    }

    TrayPairingDialog {
        id: trayDialog
        model: page.model.trayPairing
        onModelChanged: if (model) open()
    }
    Connections {
        target: trayDialog
        function onClosed() { page.model.trayPairingClosed() }
    }

    Flickable {
        id: flick
        objectName: "workspace-flick"
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            objectName: "workspace-body"
            width: Math.min(flick.width - 32, 980)
            x: (flick.width - width) / 2
            y: 24
            spacing: 12

            // Account block.
            AppText {
                objectName: "workspace-heading"
                Layout.fillWidth: true
                text: page.model.offline ? "Çevrimdışı hesap" : "Hesap doğrulandı"
                font.pixelSize: 24
                font.weight: Font.Medium
            }
            Label {
                objectName: "workspace-email"
                Layout.fillWidth: true
                text: page.model.email
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: page.mutedColor
            }
            Pane {
                objectName: "workspace-offline-card"
                visible: page.model.offline
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 16
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    AppText {
                        Layout.fillWidth: true
                        text: "Çevrimdışı mod • yalnız önceden güvenilen cihazlar"
                        font.weight: Font.Medium
                        wrapMode: Text.WordWrap
                    }
                    AppText {
                        Layout.fillWidth: true
                        text: "Bulut eşitlemesi ve hesap işlemleri için çevrimiçi oturum açın."
                        wrapMode: Text.WordWrap
                    }
                    AppText {
                        objectName: "workspace-offline-expiry"
                        Layout.fillWidth: true
                        text: "Son doğrulamanın geçerliliği: {value1}.{value2}.{value3}"
                        values: page.model.offlineExpiry
                        wrapMode: Text.WordWrap
                    }
                    WorkspaceButton {
                        objectName: "workspace-retry-online"
                        glyph: page.icons.wifi
                        label: "Çevrimiçi oturumu yeniden dene"
                        onClicked: page.model.retryOnline()
                    }
                }
            }

            // The workspace's messages.
            Pane {
                objectName: "workspace-error-card"
                visible: page.model.error !== ""
                Layout.fillWidth: true
                padding: 16
                background: Rectangle {
                    radius: 4
                    color: Qt.rgba(page.errorColor.r, page.errorColor.g, page.errorColor.b, 0.12)
                    border.color: page.errorColor
                }
                AppText {
                    objectName: "workspace-error"
                    width: parent.width
                    text: page.model.error
                    color: page.errorColor
                    wrapMode: Text.WordWrap
                }
            }
            Label {
                objectName: "workspace-gamepad-warning"
                visible: text !== ""
                Layout.fillWidth: true
                text: page.model.gamepadWarning
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
            }
            WorkspaceButton {
                objectName: "workspace-use-offline"
                visible: page.model.error !== "" && !page.model.offline
                enabled: !page.model.busy
                outlined: true
                glyph: page.icons.wifiOff
                label: "Güvenilen cihazlarla çevrimdışı kullan"
                onClicked: page.model.switchOffline()
            }
            Label {
                objectName: "workspace-diagnostics-hint"
                visible: text !== ""
                Layout.fillWidth: true
                text: page.model.diagnosticsHint
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
            }
            WorkspaceButton {
                objectName: "workspace-copy-diagnostics"
                flat: true
                glyph: page.icons.copy
                label: "Bağlantı tanısını kopyala"
                onClicked: page.model.copyDiagnostics()
            }

            // The host panel.
            Pane {
                objectName: "workspace-host-panel"
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 16
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 10

                    AppText {
                        objectName: "workspace-host-name"
                        Layout.fillWidth: true
                        text: "Bu bilgisayar: {name}"
                        values: ({ name: page.model.hostName })
                        font.pixelSize: 17
                        font.weight: Font.Medium
                        wrapMode: Text.WordWrap
                    }

                    // Listener stopped.
                    ColumnLayout {
                        objectName: "workspace-stopped-panel"
                        visible: !page.model.running
                        Layout.fillWidth: true
                        spacing: 10
                        WorkspaceButton {
                            objectName: "workspace-trusted-phones"
                            flat: true
                            enabled: page.model.hasTrustedPhonesPage && !page.model.pageOpen
                                     && !page.model.approving && !page.model.busy
                            glyph: page.icons.shield
                            label: "Güvenilen telefonlar"
                            onClicked: page.model.openTrustedPhones()
                        }
                        AppText {
                            objectName: "workspace-identity-warning"
                            visible: page.model.identityWarning !== ""
                            Layout.fillWidth: true
                            text: page.model.identityWarning
                            wrapMode: Text.WordWrap
                        }
                        Pane {
                            Layout.fillWidth: true
                            Material.elevation: 0
                            padding: 12
                            background: Rectangle {
                                radius: 4
                                color: page.dark ? "#13254A" : "#EEF3FD"
                            }
                            AppText {
                                width: parent.width
                                text: "Aynı yerel ağdaki telefonu bağlamak için dinleyiciyi başlatın. Her telefon için bilgisayarda ayrıca onay verilir."
                                wrapMode: Text.WordWrap
                            }
                        }
                        Label {
                            objectName: "workspace-stop-reason"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: page.model.stopReasonText
                            textFormat: Text.PlainText
                            color: page.errorColor
                            wrapMode: Text.WordWrap
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                AppText {
                                    Layout.fillWidth: true
                                    text: "Ücretsiz vJoy gamepad çıkışı"
                                    wrapMode: Text.WordWrap
                                }
                                AppText {
                                    Layout.fillWidth: true
                                    text: "DirectInput • Dört vJoy aygıtını önceden yapılandırın. XInput gerektiren oyunlar ayrıca doğrulanmalıdır."
                                    color: page.mutedColor
                                    font.pixelSize: 13
                                    wrapMode: Text.WordWrap
                                }
                            }
                            Switch {
                                objectName: "workspace-gamepad-switch"
                                checked: page.model.gamepadEnabled
                                enabled: !page.model.busy
                                Accessible.name: AppLanguageScope.texts.get("Ücretsiz vJoy gamepad çıkışı")
                                onToggled: page.model.setGamepadEnabled(checked)
                            }
                        }
                        RowLayout {
                            objectName: "workspace-guest-row"
                            visible: page.model.gamepadEnabled
                            Layout.fillWidth: true
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                AppText {
                                    Layout.fillWidth: true
                                    text: "Farklı hesaplardan oyun misafiri kabul et"
                                    wrapMode: Text.WordWrap
                                }
                                Label {
                                    objectName: "workspace-guest-subtitle"
                                    Layout.fillWidth: true
                                    text: page.model.offline
                                        ? "Farklı hesaplı misafirler için çevrimiçi oturum gerekir."
                                        : "Her misafir bilgisayarda ayrıca onaylanır. Yalnız gamepad kullanabilir; fare ve klavye yetkisi verilmez."
                                    textFormat: Text.PlainText
                                    color: page.mutedColor
                                    font.pixelSize: 13
                                    wrapMode: Text.WordWrap
                                }
                            }
                            Switch {
                                objectName: "workspace-guest-switch"
                                checked: page.model.allowGuests
                                enabled: !page.model.busy && !page.model.offline
                                Accessible.name: AppLanguageScope.texts.get("Farklı hesaplardan oyun misafiri kabul et")
                                onToggled: page.model.setAllowGuests(checked)
                            }
                        }
                        FilledButton {
                            objectName: "workspace-start"
                            enabled: !page.model.busy
                            font.capitalization: Font.MixedCase
                            text: AppLanguageScope.texts.get(page.model.busy ? "Hazırlanıyor…" : "Telefon bağlantısını aç")
                            Accessible.name: text
                            onClicked: page.model.startHost()
                        }
                        ProgressBar {
                            objectName: "workspace-progress"
                            visible: page.model.busy
                            indeterminate: true
                            Layout.fillWidth: true
                        }
                    }

                    // Listener running.
                    ColumnLayout {
                        objectName: "workspace-running-panel"
                        visible: page.model.running
                        Layout.fillWidth: true
                        spacing: 10

                        Label {
                            objectName: "workspace-discovery-warning"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: page.model.discoveryWarning
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                        }
                        HostControlHandoffCard {
                            objectName: "workspace-handoff"
                            Layout.fillWidth: true
                            ownerName: page.model.controlOwnerName !== "" ? page.model.controlOwnerName : null
                            request: page.model.handoffRequest
                            answer: function(id, serial, accept) { page.model.answerHandoff(id, serial, accept) }
                        }
                        WorkspaceButton {
                            flat: true
                            enabled: page.model.hasTrustedPhonesPage && !page.model.pageOpen
                                     && !page.model.approving && !page.model.busy
                            glyph: page.icons.shield
                            label: "Güvenilen telefonlar"
                            onClicked: page.model.openTrustedPhones()
                        }
                        AppText {
                            objectName: "workspace-remember-failed"
                            visible: page.model.rememberFailed
                            Layout.fillWidth: true
                            text: "Telefon hatırlanamadı. Bu bağlantı yalnız mevcut oturum onayıyla sürer."
                            wrapMode: Text.WordWrap
                        }
                        ColumnLayout {
                            objectName: "workspace-bluetooth"
                            visible: page.model.hasBluetooth
                            Layout.fillWidth: true
                            spacing: 8
                            WorkspaceButton {
                                objectName: "workspace-bluetooth-publish"
                                outlined: true
                                enabled: !page.model.busy && !page.model.bluetoothBusy && !page.model.bluetoothStarting
                                glyph: page.icons.bluetooth
                                label: "Deneysel Bluetooth QR kodu oluştur"
                                onClicked: page.model.publishBluetooth()
                            }
                            Label {
                                objectName: "workspace-bluetooth-error"
                                visible: text !== ""
                                Layout.fillWidth: true
                                text: page.model.bluetoothError
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                            }
                            BluetoothQrCard {
                                objectName: "workspace-bluetooth-card"
                                visible: page.model.bluetoothTicket !== null
                                Layout.fillWidth: true
                                pairing: page.model.bluetoothTicket
                            }
                        }
                        ColumnLayout {
                            objectName: "workspace-relay"
                            visible: page.model.hasRelay
                            Layout.fillWidth: true
                            spacing: 8
                            AppText {
                                Layout.fillWidth: true
                                text: "Farklı internet ağları için aktarım QR kodu oluşturun. Aşağıdaki yerel ağ QR kodu diğer ağlardan erişilemez."
                                wrapMode: Text.WordWrap
                            }
                            WorkspaceButton {
                                objectName: "workspace-relay-publish"
                                outlined: true
                                enabled: !page.model.busy && !page.model.relayPublishing
                                glyph: page.icons.globe
                                label: "Deneysel aktarım QR kodu oluştur"
                                onClicked: page.model.publishRelay()
                            }
                            Label {
                                objectName: "workspace-relay-error"
                                visible: text !== ""
                                Layout.fillWidth: true
                                text: page.model.relayError
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                            }
                            RelayQrCard {
                                objectName: "workspace-relay-card"
                                visible: page.model.relayTicket !== null
                                Layout.fillWidth: true
                                pairing: page.model.relayTicket
                                server: page.model.relayServer
                            }
                        }
                        AppText {
                            objectName: "workspace-paused"
                            visible: page.model.inputPaused
                            Layout.fillWidth: true
                            text: "Telefon kontrolü duraklatıldı. Bağlantılar açık kalır; devam ettirdikten sonra telefonda kontrolü yeniden etkinleştirin."
                            wrapMode: Text.WordWrap
                        }
                        AppText {
                            visible: page.model.identityWarning !== ""
                            Layout.fillWidth: true
                            text: page.model.identityWarning
                            wrapMode: Text.WordWrap
                        }
                        AppText {
                            objectName: "workspace-listening"
                            Layout.fillWidth: true
                            text: "Yerel ağ dinleyicisi açık • Port {value1}"
                            values: ({ value1: String(page.model.port) })
                            color: page.Material.accentColor
                            wrapMode: Text.WordWrap
                        }
                        AppText {
                            objectName: "workspace-no-address"
                            visible: page.model.addresses.length === 0
                            Layout.fillWidth: true
                            text: "Yerel IPv4 adresi bulunamadı. Wi-Fi/Ethernet bağlantınızı kontrol edin."
                            wrapMode: Text.WordWrap
                        }
                        Repeater {
                            model: page.model.addresses
                            delegate: TextEdit {
                                required property string modelData
                                required property int index
                                objectName: "workspace-address-" + index
                                Layout.fillWidth: true
                                readOnly: true
                                selectByMouse: true
                                textFormat: TextEdit.PlainText
                                color: page.Material.foreground
                                font.pixelSize: 15
                                text: "Bilgisayar IP adresi: " + modelData
                            }
                        }

                        PairingQrCard {
                            objectName: "workspace-pairing-card"
                            Layout.fillWidth: true
                            model: page.model.pairingCard
                        }

                        // Verify this computer on the phone.
                        Pane {
                            objectName: "workspace-verify-card"
                            Layout.fillWidth: true
                            Material.elevation: 1
                            padding: 16
                            ColumnLayout {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                spacing: 6
                                AppText {
                                    Layout.fillWidth: true
                                    text: "Telefonda bu bilgisayarı doğrula"
                                    font.weight: Font.Medium
                                    wrapMode: Text.WordWrap
                                }
                                AppText {
                                    objectName: "workspace-fingerprint-label"
                                    Layout.fillWidth: true
                                    text: "Sertifika parmak izi (SHA-256)"
                                    color: page.mutedColor
                                }
                                TextEdit {
                                    objectName: "workspace-fingerprint"
                                    // A node of its own for screen readers (see SelectableText).
                                    Accessible.role: Accessible.EditableText
                                    Accessible.readOnly: true
                                    Accessible.name: AppLanguageScope.texts.get("Sertifika parmak izi (SHA-256)")
                                    Layout.fillWidth: true
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.WrapAnywhere
                                    textFormat: TextEdit.PlainText
                                    font.family: "monospace"
                                    color: page.Material.foreground
                                    text: page.model.fingerprint
                                }
                                WorkspaceButton {
                                    objectName: "workspace-copy-fingerprint"
                                    flat: true
                                    glyph: page.icons.copy
                                    label: "Parmak izini kopyala"
                                    onClicked: page.model.copyFingerprint()
                                }
                                TextEdit {
                                    objectName: "workspace-code"
                                    Accessible.role: Accessible.EditableText
                                    Accessible.readOnly: true
                                    Accessible.name: text
                                    Layout.fillWidth: true
                                    readOnly: true
                                    selectByMouse: true
                                    textFormat: TextEdit.PlainText
                                    font.pointSize: 24
                                    color: page.Material.foreground
                                    text: page.model.inviteAvailable ? "Eşleştirme kodu: " + page.model.inviteCode
                                                                     : "Kod kullanıldı veya süresi doldu."
                                }
                                AppText {
                                    Layout.fillWidth: true
                                    text: "Kod iki dakika ve tek telefon için geçerli. Bilgisayar adı tek başına kimlik doğrulamaz."
                                    wrapMode: Text.WordWrap
                                }
                                WorkspaceButton {
                                    objectName: "workspace-renew-code"
                                    outlined: true
                                    label: "Yeni kod oluştur"
                                    onClicked: page.model.renewInvite()
                                }
                            }
                        }

                        // A screen preparation that could not be closed.
                        Pane {
                            objectName: "workspace-share-preparation"
                            visible: page.model.preparationLeft
                            Layout.fillWidth: true
                            Material.elevation: 1
                            padding: 12
                            RowLayout {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                spacing: 12
                                AppIcon {
                                    glyph: page.icons.warning
                                    size: 22
                                    color: page.errorColor
                                }
                                AppText {
                                    Layout.fillWidth: true
                                    text: "Ekran hazırlığı kapatılamadı."
                                    wrapMode: Text.WordWrap
                                }
                                WorkspaceButton {
                                    objectName: "workspace-share-retry"
                                    flat: true
                                    label: "Tekrar dene"
                                    onClicked: page.model.retryScreenPreparation()
                                }
                            }
                        }
                        // The screen being shared.
                        Pane {
                            objectName: "workspace-share"
                            visible: page.model.hasShare
                            Layout.fillWidth: true
                            Material.elevation: 1
                            padding: 12
                            RowLayout {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                spacing: 12
                                AppIcon {
                                    glyph: page.icons.screenShare
                                    size: 24
                                    color: page.Material.accentColor
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    AppText {
                                        objectName: "workspace-share-title"
                                        Layout.fillWidth: true
                                        text: page.model.shareTitle
                                        font.weight: Font.Medium
                                        wrapMode: Text.WordWrap
                                    }
                                    AppText {
                                        Layout.fillWidth: true
                                        text: "Seçtiğiniz ekran telefona gönderiliyor."
                                        color: page.mutedColor
                                        wrapMode: Text.WordWrap
                                    }
                                }
                                WorkspaceButton {
                                    objectName: "workspace-share-stop"
                                    flat: true
                                    label: "Durdur"
                                    onClicked: page.model.stopShare()
                                }
                            }
                        }
                        HostScreenControlCard {
                            objectName: "workspace-share-control"
                            visible: page.model.hasShare
                            Layout.fillWidth: true
                            model: page.model.controlCard
                        }
                        AppText {
                            objectName: "workspace-video-message"
                            visible: page.model.videoMessage !== ""
                            Layout.fillWidth: true
                            text: page.model.videoMessage
                            values: page.model.videoMessageValues
                            wrapMode: Text.WordWrap
                        }

                        // The phones.
                        Repeater {
                            model: page.model.phoneCards
                            delegate: Pane {
                                id: phoneCard
                                required property var modelData
                                required property int index
                                objectName: "workspace-phone-" + index
                                Layout.fillWidth: true
                                Material.elevation: 1
                                padding: 12
                                RowLayout {
                                    anchors.left: parent.left
                                    anchors.right: parent.right
                                    spacing: 8
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Label {
                                            objectName: "workspace-phone-name-" + phoneCard.index
                                            Layout.fillWidth: true
                                            text: phoneCard.modelData.name
                                            textFormat: Text.PlainText
                                            elide: Text.ElideRight
                                            font.pixelSize: 16
                                            font.weight: Font.Medium
                                        }
                                        Label {
                                            objectName: "workspace-phone-status-" + phoneCard.index
                                            visible: phoneCard.modelData.status !== ""
                                            Layout.fillWidth: true
                                            text: phoneCard.modelData.status
                                            textFormat: Text.PlainText
                                            color: page.mutedColor
                                            wrapMode: Text.WordWrap
                                        }
                                        AppText {
                                            objectName: "workspace-phone-share-control-" + phoneCard.index
                                            visible: phoneCard.modelData.shareControl !== ""
                                            Layout.fillWidth: true
                                            text: phoneCard.modelData.shareControl
                                            color: page.mutedColor
                                            wrapMode: Text.WordWrap
                                        }
                                        AppText {
                                            objectName: "workspace-phone-remembered-" + phoneCard.index
                                            visible: phoneCard.modelData.remembered
                                            Layout.fillWidth: true
                                            text: "İki cihaz da birbirini hatırlıyor."
                                            color: page.mutedColor
                                            wrapMode: Text.WordWrap
                                        }
                                    }
                                    // Share a screen with this phone.
                                    BarButton {
                                        objectName: "workspace-phone-share-" + phoneCard.index
                                        visible: phoneCard.modelData.canShare
                                        enabled: phoneCard.modelData.shareEnabled
                                        glyph: page.icons.screenShare
                                        tip: AppLanguageScope.texts.get("Ekranı bu telefonla paylaş")
                                        onClicked: page.model.shareScreen(phoneCard.modelData.id)
                                    }
                                    // Files with this phone: send one, or cancel the transfer under way.
                                    BarButton {
                                        objectName: "workspace-phone-file-" + phoneCard.index
                                        visible: phoneCard.modelData.fileReady || phoneCard.modelData.fileBusy
                                        glyph: phoneCard.modelData.fileBusy ? page.icons.cancel : page.icons.upload
                                        tip: AppLanguageScope.texts.get(phoneCard.modelData.fileBusy
                                                                        ? "Dosya aktarımını iptal et"
                                                                        : "Telefona dosya gönder")
                                        onClicked: page.model.fileButton(phoneCard.modelData.id)
                                    }
                                    BarButton {
                                        objectName: "workspace-phone-disconnect-" + phoneCard.index
                                        glyph: page.icons.linkOff
                                        tip: AppLanguageScope.texts.get("Telefonun bağlantısını kes")
                                        onClicked: page.model.disconnectPhone(phoneCard.modelData.id)
                                    }
                                }
                            }
                        }
                        AppText {
                            objectName: "workspace-no-phone"
                            visible: page.model.phoneCards.count === 0
                            Layout.fillWidth: true
                            text: "Henüz bağlı telefon yok."
                            color: page.mutedColor
                        }
                        WorkspaceButton {
                            objectName: "workspace-stop-all"
                            outlined: true
                            glyph: page.icons.stop
                            label: "Tüm bağlantıları kapat"
                            onClicked: page.model.stopAllConnections()
                        }
                    }
                }
            }

            AppText {
                objectName: "workspace-footer"
                Layout.fillWidth: true
                text: "Geliştirme sürümü {value1} • LAN fare/klavye • Gamepad için ücretsiz vJoy gerekir; oyun ve fiziksel cihaz kabulü bekler."
                values: ({ value1: page.model.build })
                color: page.mutedColor
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
    }

    // The pages opened over the workspace (settings, trusted phones, profiles, …): they cover the
    // app bar too.
    PageStack {
        objectName: "workspace-pages"
        parent: page
        anchors.fill: parent
        z: 10
        navigator: page.model.navigator
    }

    // The screen to share: the picker of the workspace's share flow.
    ScreenPickerDialog {
        model: page.model.screenPicker
        onModelChanged: {
            if (model)
                open()
            else if (visible)
                close()
        }
    }

    // A phone's incoming file: the question of the workspace's file flow.
    IncomingFileDialog {
        model: page.model.incomingFile
        onModelChanged: {
            if (model)
                open()
            else if (visible)
                close()
        }
    }
}
