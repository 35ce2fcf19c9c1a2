#pragma once
// The cloud sync screen's state: the account's local profile and control profiles against their
// cloud copies, each section synchronised on demand through its own mirror, a conflict shown side
// by side until the user picks a side (after a confirmation), the automatic-sync switch and the two
// entries to the statistics and phone settings screens. One action at a time; the screen owns the
// profile sync it is given and closes it when it leaves.
#ifndef Q_MOC_RUN
#include "cloud/cloud_profile_sync.h"
#include "cloud/firestore_store.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/profiles/control_profile_summary_model.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace quenlo::ui {

class PageNavigator;

// What the workspace hands the screen for one opening.
struct CloudSyncPageInputs {
    std::shared_ptr<cloud::FirestoreStore> store;
    std::string uid;
    // Built on `store`; the screen closes it when it leaves (the workspace shuts it down after).
    std::shared_ptr<cloud::CloudProfileSync> sync;
    bool automatic = false;
    // Shown as the switch's subtitle instead of its default one (the workspace's warning that a
    // stored preference was unreadable).
    std::optional<QString> autoNotice;
    // Stores the automatic-sync preference and restarts automatic sync; throws when not stored.
    std::function<QCoro::Task<void>(bool)> setAutoCloud;
    // Open the statistics screen / the phone settings manager; complete when it has closed.
    std::function<QCoro::Task<void>()> openCloudUsage;
    std::function<QCoro::Task<void>()> openControlDevices;
};

// One of the two sections (the profile, the control profiles): the last result of its mirror and
// what the view shows of it.
class CloudSyncSection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the cloud sync screen")
    // "profile" or "controls".
    Q_PROPERTY(QString kind READ kind CONSTANT)
    // The section's title, a Turkish text key ("Profil", "Kontrol profilleri").
    Q_PROPERTY(QString title READ title CONSTANT)
    // The status line (Turkish, shown as written).
    Q_PROPERTY(QString status READ status NOTIFY changed)
    // The last result is a conflict: the comparison is shown.
    Q_PROPERTY(bool conflict READ conflict NOTIFY changed)
    // Only with a conflict: the cloud copy is gone ("Bulutu kullan" stays disabled).
    Q_PROPERTY(bool cloudMissing READ cloudMissing NOTIFY changed)
    // Previews of the conflict's two sides. Profile: {nickname, photo (bytes or empty)};
    // control profiles: {profiles: [{name, layout (Turkish key), summary}]}.
    Q_PROPERTY(QVariantMap local READ local NOTIFY changed)
    Q_PROPERTY(QVariantMap cloud READ cloud NOTIFY changed)
public:
    enum class Status { ready, unchanged, uploaded, downloaded, conflict };

    CloudSyncSection(QString kind, QString title, QObject* parent = nullptr);

    QString kind() const { return kind_; }
    QString title() const { return title_; }
    QString status() const;
    Status statusKind() const { return status_; }
    bool conflict() const { return status_ == Status::conflict; }
    bool cloudMissing() const { return conflict() && cloudMissing_; }
    QVariantMap local() const { return local_; }
    QVariantMap cloud() const { return cloud_; }

    // `owned`: the summary models the previews refer to; the section takes them over and frees
    // them when a later result replaces them.
    void setResult(Status status, bool cloudMissing, QVariantMap local, QVariantMap cloud, QObjectList owned = {});

Q_SIGNALS:
    void changed();

private:
    QString kind_;
    QString title_;
    Status status_ = Status::ready;
    bool cloudMissing_ = false;
    QVariantMap local_;
    QVariantMap cloud_;
    QObjectList owned_;
};

class CloudSyncPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    // The last failure (a Turkish text key; most have no English entry), empty when none.
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(bool automatic READ automatic NOTIFY stateChanged)
    // The switch's subtitle as written: the notice given, else the default text.
    Q_PROPERTY(QString automaticSubtitle READ automaticSubtitle CONSTANT)
    Q_PROPERTY(quenlo::ui::CloudSyncSection* profile READ profile CONSTANT)
    Q_PROPERTY(quenlo::ui::CloudSyncSection* controls READ controls CONSTANT)
    // The choice confirmation while it is open: "" (none), "local" or "cloud".
    Q_PROPERTY(QString dialog READ dialog NOTIFY stateChanged)
    // The confirmation's content (Turkish, shown as written).
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY stateChanged)
public:
    // Throws CloudFailure authentication when the store works for another account or the sync
    // was not built on that very store.
    CloudSyncPageModel(CloudSyncPageInputs inputs, PageNavigator* navigator, QObject* parent = nullptr);
    // Closes the profile sync when the screen has not closed it yet.
    ~CloudSyncPageModel() override;

    bool busy() const { return busy_; }
    QString message() const { return message_; }
    bool automatic() const { return automatic_; }
    QString automaticSubtitle() const;
    CloudSyncSection* profile() const { return profileSection_; }
    CloudSyncSection* controls() const { return controlsSection_; }
    QString dialog() const { return dialog_; }
    QString dialogText() const;
    bool isOpen() const { return open_; }

    // "{value1} eşitle" of a section ("profile" or "controls").
    Q_INVOKABLE void synchronize(const QString& section);
    // "Bu cihazı kullan" (true) / "Bulutu kullan" (false) under a shown conflict: asks first.
    Q_INVOKABLE void choose(const QString& section, bool useLocal);
    // The confirmation's answer; a dismissed dialog answers false.
    Q_INVOKABLE void answerDialog(bool yes);
    // The switch was flipped to `enabled`.
    Q_INVOKABLE void changeAutomatic(bool enabled);
    Q_INVOKABLE void openUsage();
    Q_INVOKABLE void openControlDevices();
    // System back: the screen leaves (closing its sync) and tells its navigator.
    Q_INVOKABLE bool requestClose();

Q_SIGNALS:
    void stateChanged();

private:
    template <typename Value>
    static QCoro::Task<void> runMirror(QPointer<CloudSyncPageModel> self, cloud::CloudMirror<Value>* mirror,
                                       std::optional<cloud::MirrorResult<Value>> choice, bool useLocal);
    static QCoro::Task<void> runAutomatic(QPointer<CloudSyncPageModel> self, bool enabled);
    static QCoro::Task<void> runNavigation(QPointer<CloudSyncPageModel> self,
                                           std::function<QCoro::Task<void>()> open);
    void startRun(const QString& section, bool withChoice, bool useLocal);
    void setProfileResult(const cloud::MirrorResult<cloud::LocalProfile>& result);
    void setControlsResult(const cloud::MirrorResult<ControlProfileCollection>& result);
    void close();

    CloudSyncPageInputs inputs_;
    QPointer<PageNavigator> navigator_;
    CloudSyncSection* profileSection_;
    CloudSyncSection* controlsSection_;
    std::optional<cloud::MirrorResult<cloud::LocalProfile>> profileResult_;
    std::optional<cloud::MirrorResult<ControlProfileCollection>> controlsResult_;
    bool automatic_ = false;
    bool busy_ = false;
    bool open_ = true;
    QString message_;
    QString dialog_;
    QString dialogSection_;
};

} // namespace quenlo::ui
