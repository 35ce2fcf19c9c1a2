#pragma once
// The phone settings manager: the account's phones as this computer last saw them (the local
// device cache first, a listing from the cloud on request), one settings draft per phone kept on
// this computer and proposed to the phone as an offer. The page never changes a phone's settings
// itself; it only writes offers into the phone's document, and edits a phone's settings in the
// control profile editor. It closes the device sync it is given when it leaves.
#ifndef Q_MOC_RUN
#include "cloud/control_device_sync.h"
#include "core/settings/control_profiles_store.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/profiles/control_profile_editor_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo {
class WindowsControlSoundPlayer;
}

namespace quenlo::ui {

class PageNavigator;

class ControlDevicesPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    Q_PROPERTY(bool online READ online CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool editing READ editing NOTIFY stateChanged)
    Q_PROPERTY(bool unreadable READ unreadable NOTIFY stateChanged)
    // Turkish keys of the page's texts (the notice after a failed delivery from the editor is the
    // saved notice, one space and the failure's text).
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY stateChanged)
    // One entry per cached phone, in record order: {id, shortId, name, layout (the layout label's
    // Turkish key), hasOffer, offerSource, hasDraft}. Names and sources are shown as written.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY stateChanged)
    // "" or the open question: "discard" (a phone's draft), "reset" (the unreadable cache).
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY stateChanged)

public:
    static constexpr int kScrollToTopMs = 180;

    // sync: closed by the page when it leaves (the workspace waits for it to settle afterwards).
    // online: the workspace has a live account. hostName: the source label of every offer made
    // here. profiles: where "save a copy" puts a draft among this computer's control profiles.
    ControlDevicesPageModel(std::shared_ptr<cloud::ControlDeviceSync> sync, cloud::ControlDeviceCacheStore cache,
                            bool online, QString hostName, WindowsControlSoundPlayer* player,
                            std::shared_ptr<ControlProfilesStore> profiles, PageNavigator* navigator,
                            QObject* parent = nullptr);
    ~ControlDevicesPageModel() override;

    bool online() const { return online_; }
    bool busy() const { return busy_; }
    bool editing() const { return editing_; }
    bool unreadable() const { return unreadable_; }
    QString message() const { return message_; }
    QString notice() const { return notice_; }
    QVariantList devices() const;
    QString dialogKind() const { return dialogKind_; }

    const cloud::ControlDeviceCacheData& cacheData() const { return data_; }
    // The profile editor while it is open (owned by this page).
    ControlProfileEditorModel* editor() const { return editor_; }

    // "Telefon listesini yenile" / "Yerel kaydı yenile".
    Q_INVOKABLE void refresh();
    // "Hedef telefon ayarlarını düzenle": opens the profile editor on the phone's draft, offer or
    // current settings, through the navigator.
    Q_INVOKABLE void edit(const QString& device);
    // "Bekleyen öneriyi gönder".
    Q_INVOKABLE void deliver(const QString& device);
    // "Yerel taslağı bırak": asks first.
    Q_INVOKABLE void discard(const QString& device);
    // "Bozuk yerel kaydı sıfırla": asks first.
    Q_INVOKABLE void resetCache();
    // The open question's answer (dismissing the dialog is no).
    Q_INVOKABLE void answerConfirmation(bool yes);
    // System back: refused while busy; otherwise the page leaves without a result.
    Q_INVOKABLE bool requestClose();
    // The view is gone: the sync is closed and later results change nothing.
    Q_INVOKABLE void detach();

Q_SIGNALS:
    void stateChanged();
    // After every action: the view scrolls its list back to the top (over kScrollToTopMs).
    void scrollToTop();

private:
#ifndef Q_MOC_RUN
    using Action = std::function<QCoro::Task<void>(QPointer<ControlDevicesPageModel>)>;
    static QCoro::Task<void> runLoad(QPointer<ControlDevicesPageModel> self);
    static QCoro::Task<void> runAction(QPointer<ControlDevicesPageModel> self, Action action);
    static QCoro::Task<void> refreshNow(QPointer<ControlDevicesPageModel> self);
    static QCoro::Task<void> deliverNow(QPointer<ControlDevicesPageModel> self, std::string device,
                                        cloud::PendingControlDeviceEdit draft);
    static QCoro::Task<void> discardNow(QPointer<ControlDevicesPageModel> self, std::string device, std::string digest);
    static QCoro::Task<void> resetNow(QPointer<ControlDevicesPageModel> self);
    static QCoro::Task<void> runEditor(QPointer<ControlDevicesPageModel> self, QPointer<ControlProfileEditorModel> editor);
    static QCoro::Task<ControlProfile> editorSave(QPointer<ControlDevicesPageModel> self, std::string device,
                                                  cloud::ControlDeviceRecord record, ControlProfile draft);
    static QCoro::Task<ControlProfile> editorSaveCopy(QPointer<ControlDevicesPageModel> self, ControlProfile draft);
    // Throws CloudFailure closed unless the page is still open and on the navigator.
    static void check(const QPointer<ControlDevicesPageModel>& self);
    void fail(std::exception_ptr error);
    void startAction(Action action);
    void closeSync();

    std::shared_ptr<cloud::ControlDeviceSync> sync_;
    cloud::ControlDeviceCacheStore cache_;
    std::shared_ptr<ControlProfilesStore> profiles_;
    std::function<void(bool)> confirmation_;
    cloud::ControlDeviceCacheData data_;
#endif
    bool open() const { return open_; }

    bool online_;
    QString hostName_;
    WindowsControlSoundPlayer* player_;
    QPointer<PageNavigator> navigator_;

    bool open_ = true;
    bool busy_ = true;
    bool editing_ = false;
    bool unreadable_ = false;
    QString message_;
    QString notice_;
    QString dialogKind_;
    QPointer<ControlProfileEditorModel> editor_;
};

// The page's sentence for a failure of one of its actions (a Turkish key).
QString controlDevicesFailureText(const std::exception_ptr& error);

} // namespace quenlo::ui
