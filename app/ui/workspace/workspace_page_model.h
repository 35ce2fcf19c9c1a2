#pragma once
// The workspace screen's view model: owns the workspace core (WorkspaceState) and shows it to
// WorkspacePage.qml. The screen keeps no state of its own: every property is read from the core
// again after each of its redraws (one `changed` signal), and every button calls one operation.
// Texts are Turkish keys shown through the text lookup, except the plain texts of the design and
// everything that comes from a phone, which the page shows as plain text.
#ifndef Q_MOC_RUN
#include "workspace/workspace_state.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/account/account_page_model.h"
#include "ui/help/download_site.h"
#include "ui/common/keyed_list_model.h"
#include "ui/common/page_navigator.h"
#include "ui/files/incoming_file_dialog_model.h"
#include "ui/workspace/pair_approval_dialog_model.h"
#include "ui/workspace/pairing_qr_card_model.h"
#include "ui/workspace/pairing_ticket_models.h"
#include "ui/share/screen_share_models.h"
#include "ui/workspace/tray_pairing_dialog_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace quenlo::workspace {
class WorkspaceState;
struct WorkspacePage;
struct WorkspaceServices;
} // namespace quenlo::workspace

namespace quenlo::ui {

class AppRoot;
class ClipboardPort;
class WorkspacePageModel;

// The workspace's page as the account page and the app root give it: the account page's inputs
// and the root's theme state.
workspace::WorkspacePage workspacePageOf(const AccountWorkspaceInputs& inputs, AppRoot* root);
// The account page's workspace factory: a workspace screen over the services, attached to the
// root's tray and exit controllers.
// root's tray and exit controllers; `site` is the download site the support screens open.
AccountPageModel::WorkspaceFactory workspaceFactory(AppRoot* root,
                                                    std::function<workspace::WorkspaceServices()> services,
                                                    DownloadSite site = {});

class WorkspacePageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the account page")

    // The account block.
    Q_PROPERTY(bool offline READ offline CONSTANT)
    Q_PROPERTY(QString email READ email CONSTANT)
    // Day, month and year of the offline identity's expiry in local time (0 online).
    Q_PROPERTY(QVariantMap offlineExpiry READ offlineExpiry CONSTANT)
    Q_PROPERTY(bool themeReady READ themeReady NOTIFY themeReadyChanged)
    Q_PROPERTY(QString build READ build CONSTANT)

    // Flags.
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool inputPaused READ inputPaused NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool bluetoothBusy READ bluetoothBusy NOTIFY changed)
    Q_PROPERTY(bool approving READ approving NOTIFY changed)
    Q_PROPERTY(bool pageOpen READ pageOpen NOTIFY changed)
    Q_PROPERTY(bool profileLoading READ profileLoading NOTIFY changed)
    Q_PROPERTY(bool gamepadEnabled READ gamepadEnabled NOTIFY changed)
    Q_PROPERTY(bool allowGuests READ allowGuests NOTIFY changed)

    // Messages (empty when none).
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString gamepadWarning READ gamepadWarning NOTIFY changed)
    Q_PROPERTY(QString identityWarning READ identityWarning NOTIFY changed)
    Q_PROPERTY(QString diagnosticsHint READ diagnosticsHint NOTIFY changed)
    // The stopped panel's line about a stopped session host (a plain text), or empty.
    Q_PROPERTY(QString stopReasonText READ stopReasonText NOTIFY changed)
    Q_PROPERTY(QString hostName READ hostName NOTIFY changed)

    // The running panel.
    Q_PROPERTY(QString discoveryWarning READ discoveryWarning NOTIFY changed)
    Q_PROPERTY(bool rememberFailed READ rememberFailed NOTIFY changed)
    Q_PROPERTY(int port READ port NOTIFY changed)
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    Q_PROPERTY(QString inviteCode READ inviteCode NOTIFY changed)
    Q_PROPERTY(bool inviteAvailable READ inviteAvailable NOTIFY changed)
    Q_PROPERTY(QString controlOwnerName READ controlOwnerName NOTIFY changed)
    // The pending handoff request for the handoff card, or null.
    Q_PROPERTY(quenlo::ui::HandoffRequestModel* handoffRequest READ handoffRequest NOTIFY changed)
    // The local-network pairing QR card of the running panel (fed by the workspace).
    Q_PROPERTY(quenlo::ui::PairingQrCardModel* pairingCard READ pairingCard CONSTANT)
    // The approval dialog of the pairing being asked about, or null.
    Q_PROPERTY(quenlo::ui::PairApprovalDialogModel* approval READ approval NOTIFY approvalChanged)
    // The tray's pairing dialog while it is open, or null.
    Q_PROPERTY(quenlo::ui::TrayPairingDialogModel* trayPairing READ trayPairing NOTIFY trayPairingChanged)
    // The incoming-file question being asked, or null.
    Q_PROPERTY(quenlo::ui::IncomingFileDialogModel* incomingFile READ incomingFile NOTIFY incomingFileChanged)
    Q_PROPERTY(bool hasBluetooth READ hasBluetooth NOTIFY changed)
    Q_PROPERTY(bool bluetoothStarting READ bluetoothStarting NOTIFY changed)
    Q_PROPERTY(QString bluetoothError READ bluetoothError NOTIFY changed)
    // The Bluetooth ticket for its QR card, or null.
    Q_PROPERTY(quenlo::ui::BluetoothPairingModel* bluetoothTicket READ bluetoothTicket NOTIFY changed)
    // Online with a relay invitation.
    Q_PROPERTY(bool hasRelay READ hasRelay NOTIFY changed)
    Q_PROPERTY(bool relayPublishing READ relayPublishing NOTIFY changed)
    Q_PROPERTY(QString relayError READ relayError NOTIFY changed)
    // The relay ticket for its QR card, or null.
    Q_PROPERTY(quenlo::ui::RelayPairingModel* relayTicket READ relayTicket NOTIFY changed)
    Q_PROPERTY(QString relayServer READ relayServer NOTIFY changed)
    // [{id, name, status, remembered, shareControl, ...}] in the host's order; status is the plain
    // first subtitle line ("Kontrol etkin • mouse" or "Bağlı • kontrol durduruldu"); shareControl
    // is the line (a Turkish key) said while the current share gives this phone control, else empty.
    Q_PROPERTY(QVariantList phones READ phones NOTIFY changed)
    // The same rows for the phone cards, changed in place on each redraw: a card (and a press on
    // its buttons) outlives a change of any phone's state.
    Q_PROPERTY(quenlo::ui::KeyedListModel* phoneCards READ phoneCards CONSTANT)
    // The pages opened over the workspace (PageStack.qml shows them).
    Q_PROPERTY(quenlo::ui::PageNavigator* navigator READ navigator CONSTANT)

    // The pages the workspace opens: a button is offered only for a page that exists.
    Q_PROPERTY(bool hasTrustedPhonesPage READ hasTrustedPhonesPage CONSTANT)
    Q_PROPERTY(bool hasSettingsPage READ hasSettingsPage CONSTANT)
    Q_PROPERTY(bool hasProfileEditorPage READ hasProfileEditorPage CONSTANT)
    Q_PROPERTY(bool hasControlProfilesPage READ hasControlProfilesPage CONSTANT)
    // The settings button's dot: the automatic sync met a conflict.
    Q_PROPERTY(bool settingsBadge READ settingsBadge NOTIFY changed)
    // The question before the download page is waiting for its answer.
    Q_PROPERTY(bool downloadsQuestion READ downloadsQuestion NOTIFY downloadsQuestionChanged)

    // The screen share: its card (while a share exists), its title (a Turkish key), the leftover
    // preparation's card, the last message with its values, the control card and the picker.
    Q_PROPERTY(bool hasShare READ hasShare NOTIFY changed)
    Q_PROPERTY(QString shareTitle READ shareTitle NOTIFY changed)
    Q_PROPERTY(bool preparationLeft READ preparationLeft NOTIFY changed)
    Q_PROPERTY(QString videoMessage READ videoMessage NOTIFY changed)
    Q_PROPERTY(QVariantMap videoMessageValues READ videoMessageValues NOTIFY changed)
    Q_PROPERTY(quenlo::ui::HostScreenControlCardModel* controlCard READ controlCard CONSTANT)
    // The screen picker while it is open, or null.
    Q_PROPERTY(quenlo::ui::ScreenPickerDialogModel* screenPicker READ screenPicker NOTIFY screenPickerChanged)

public:
    WorkspacePageModel(workspace::WorkspacePage page, workspace::WorkspaceServices services,
                       QObject* parent = nullptr);
    ~WorkspacePageModel() override;

    // The nearest tray and exit controllers (the app root's).
    void attach(desktop::DesktopTrayController* tray, desktop::DesktopExitController* exit);
    // Another clipboard than the system's (tests).
    void setClipboard(ClipboardPort* clipboard) { clipboard_ = clipboard; }
    // The download site the support screens (reached from the settings page) open.
    void setDownloadSite(DownloadSite site) { site_ = std::move(site); }

    workspace::WorkspaceState& state() { return *state_; }
    PageNavigator* navigator() const { return navigator_; }

    bool offline() const;
    QString email() const;
    QVariantMap offlineExpiry() const;
    bool themeReady() const;
    QString build() const;
    bool running() const;
    bool inputPaused() const;
    bool busy() const;
    bool bluetoothBusy() const;
    bool approving() const;
    bool pageOpen() const;
    bool profileLoading() const;
    bool gamepadEnabled() const;
    bool allowGuests() const;
    QString error() const;
    QString gamepadWarning() const;
    QString identityWarning() const;
    QString diagnosticsHint() const;
    QString stopReasonText() const;
    QString hostName() const;
    QString discoveryWarning() const;
    bool rememberFailed() const;
    int port() const;
    QStringList addresses() const;
    QString fingerprint() const;
    QString inviteCode() const;
    bool inviteAvailable() const;
    QString controlOwnerName() const;
    HandoffRequestModel* handoffRequest() const { return handoff_; }
    PairingQrCardModel* pairingCard() const { return card_; }
    PairApprovalDialogModel* approval() const { return approval_; }
    TrayPairingDialogModel* trayPairing() const { return trayPairing_; }
    IncomingFileDialogModel* incomingFile() const { return incomingFile_; }
    bool hasBluetooth() const;
    bool bluetoothStarting() const;
    QString bluetoothError() const;
    BluetoothPairingModel* bluetoothTicket() const { return bluetoothTicket_; }
    bool hasRelay() const;
    bool relayPublishing() const;
    QString relayError() const;
    RelayPairingModel* relayTicket() const { return relayTicket_; }
    QString relayServer() const;
    QVariantList phones() const;
    KeyedListModel* phoneCards() const { return phoneCards_; }
    bool hasTrustedPhonesPage() const;
    bool hasSettingsPage() const;
    bool hasProfileEditorPage() const;
    bool hasControlProfilesPage() const;
    bool settingsBadge() const;
    bool downloadsQuestion() const { return downloads_.has_value(); }
    bool hasShare() const;
    QString shareTitle() const;
    bool preparationLeft() const;
    QString videoMessage() const;
    QVariantMap videoMessageValues() const;
    HostScreenControlCardModel* controlCard() const { return controlCard_; }
    ScreenPickerDialogModel* screenPicker() const { return screenPicker_; }
    // How long a page's model stays after its page left: the view's pop transition still reads it.
    static constexpr int kPageModelReleaseDelayMs = 2000;

    Q_INVOKABLE void startHost();
    Q_INVOKABLE void stopAllConnections();
    Q_INVOKABLE void togglePause();
    Q_INVOKABLE void logout();
    Q_INVOKABLE void switchOffline();
    Q_INVOKABLE void retryOnline();
    Q_INVOKABLE void copyDiagnostics();
    Q_INVOKABLE void copyFingerprint();
    Q_INVOKABLE void renewInvite();
    Q_INVOKABLE void publishRelay();
    Q_INVOKABLE void publishBluetooth();
    Q_INVOKABLE void disconnectPhone(const QString& id);
    Q_INVOKABLE void setGamepadEnabled(bool enabled);
    Q_INVOKABLE void setAllowGuests(bool allow);
    Q_INVOKABLE void answerHandoff(const QString& id, qint64 serial, bool accept);
    // The tray's pairing dialog closed.
    Q_INVOKABLE void trayPairingClosed();
    // A phone's file button: sends a file when the phone is idle, else cancels and releases.
    Q_INVOKABLE void fileButton(const QString& id);
    // Whether the phone is busy with files (its file button then cancels).
    Q_INVOKABLE bool fileBusy(const QString& id) const;
    Q_INVOKABLE void openTrustedPhones();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openControlProfiles();
    Q_INVOKABLE void editProfile();
    // The download question's answer: 1 "Duraklat ve aç", 0 "Vazgeç", anything else closed.
    Q_INVOKABLE void answerDownloads(int answer);
    // A phone card's share button: the picker, then the share.
    Q_INVOKABLE void shareScreen(const QString& id);
    // The share card's "Durdur".
    Q_INVOKABLE void stopShare();
    // "Tekrar dene" of a preparation that could not be closed.
    Q_INVOKABLE void retryScreenPreparation();

Q_SIGNALS:
    void changed();
    // The app root finished loading its theme (Settings may open).
    void themeReadyChanged();
    void approvalChanged();
    void trayPairingChanged();
    void incomingFileChanged();
    void downloadsQuestionChanged();
    void screenPickerChanged();
    // A short notice for the page's messenger (a Turkish key).
    void snackBar(const QString& turkish);

private:
    // After every redraw of the workspace: the cards' snapshots follow the session host.
    void redrawn();
    static QCoro::Task<bool> showApproval(QPointer<WorkspacePageModel> self, lan::PairRequest request);
    void showTrayPairing(workspace::TrayPairingViewProvider provider);
    // The services with the page's incoming-file dialog as the file flows' question.
    workspace::WorkspaceServices withFileDialog(workspace::WorkspaceServices services);
    // The services with the page's screen picker as the share flows' picker.
    workspace::WorkspaceServices withScreenPicker(workspace::WorkspaceServices services);
    static QCoro::Task<std::optional<bool>> askDownloads(QPointer<WorkspacePageModel> self);
    // Shows a page model over the workspace until the page leaves, and gives its result. The model
    // becomes this object's child and goes once the page's view has gone; `keep` (what the model
    // works on) lives as long as the model.
    static QCoro::Task<QVariant> showPage(QPointer<WorkspacePageModel> self, QString component, QObject* model,
                                          std::shared_ptr<void> keep);
    // The pages the screen can open, over its navigator.
    workspace::WorkspacePages pages();

    std::unique_ptr<workspace::WorkspaceState> state_;
    KeyedListModel* phoneCards_ = nullptr;
    LivePairingInvite* invite_ = nullptr;
    PairingQrCardModel* card_ = nullptr;
    PairApprovalDialogModel* approval_ = nullptr;
    TrayPairingDialogModel* trayPairing_ = nullptr;
    QPointer<IncomingFileDialogModel> incomingFile_;
    QPointer<ScreenPickerDialogModel> screenPicker_;
    HostScreenControlCardModel* controlCard_ = nullptr;
    HandoffRequestModel* handoff_ = nullptr;
    RelayPairingModel* relayTicket_ = nullptr;
    BluetoothPairingModel* bluetoothTicket_ = nullptr;
    // What the snapshots were made from, to make new ones only on a change.
    QString handoffKey_;
    QString relayKey_;
    QString bluetoothKey_;
    ClipboardPort* clipboard_ = nullptr;
    PageNavigator* navigator_ = nullptr;
    std::optional<SharedResult<std::optional<bool>>> downloads_;
    DownloadSite site_;
};

} // namespace quenlo::ui
