#pragma once
// The local profile editor: a nickname and an optional photo, edited as a draft and saved with a
// compare-and-set against the record the page was opened with (cloud sync writes the same record),
// so an edit made meanwhile is never overwritten silently. It offers a reload after such a
// conflict and the repair of an unreadable record; a successful save closes the page with the
// saved LocalProfile as its result.
#ifndef Q_MOC_RUN
#include "cloud/local_profile.h"
#include "cloud/profile_photo.h"
#include <qcoro/qcorotask.h>
#endif

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace quenlo::ui {

class PageNavigator;

class ProfileEditorPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    // The nickname field's text as typed (trimmed and checked only by the save).
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool hasPhoto READ hasPhoto NOTIFY photoChanged)
    // The draft photo as a "data:image/jpeg;base64," address, or empty.
    Q_PROPERTY(QString photoSource READ photoSource NOTIFY photoChanged)
    // The draft photo cut to a circle of kAvatarPixels (transparent outside) as a PNG address, or
    // empty: the avatar shows it without a mask effect.
    Q_PROPERTY(QString avatarSource READ avatarSource NOTIFY photoChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool preparingPhoto READ preparingPhoto NOTIFY stateChanged)
    Q_PROPERTY(bool conflict READ conflict NOTIFY stateChanged)
    Q_PROPERTY(bool unreadable READ unreadable NOTIFY stateChanged)
    // A Turkish key, or empty.
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    // "" or the open question: "reload" or "repair".
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY stateChanged)

public:
    // What the nickname field lets through: characters (code points), not UTF-16 units, so the
    // save's own rule (32 units) decides for letters outside the Basic Multilingual Plane.
    static constexpr int kFieldCharacters = 32;
    // The avatar's picture size: twice its 96-pixel diameter, sharp on a doubled scale too.
    static constexpr int kAvatarPixels = 192;

#ifndef Q_MOC_RUN
    // chooser: the photo's file dialog; normalize: the photo export (the process's own by default).
    ProfileEditorPageModel(cloud::LocalProfile profile, cloud::LocalProfileStore store, cloud::PhotoFileChooser chooser,
                           PageNavigator* navigator, QObject* parent = nullptr,
                           cloud::PhotoNormalizeFunction normalize = nullptr);
#endif
    ~ProfileEditorPageModel() override;

    QString name() const { return name_; }
    void setName(const QString& name);
    bool hasPhoto() const { return photo_.has_value(); }
    QString photoSource() const;
    QString avatarSource() const { return avatarSource_; }
    bool busy() const { return busy_; }
    bool preparingPhoto() const { return preparingPhoto_; }
    bool conflict() const { return conflict_; }
    bool unreadable() const { return unreadable_; }
    QString message() const { return message_; }
    QString dialogKind() const { return dialogKind_; }

    const std::optional<QByteArray>& photo() const { return photo_; }
#ifndef Q_MOC_RUN
    const cloud::LocalProfile& expected() const { return expected_; }
    // The saved profile once a save went through.
    const std::optional<cloud::LocalProfile>& result() const { return result_; }
#endif

    // The text cut to kFieldCharacters characters, never inside a surrogate pair.
    static QString fieldLimited(const QString& text);
    // The number of characters the field counts.
    static int fieldLength(const QString& text);
    // The same for the view.
    Q_INVOKABLE QString limitField(const QString& text) const { return fieldLimited(text); }
    Q_INVOKABLE int countField(const QString& text) const { return fieldLength(text); }

    // "Profili kaydet".
    Q_INVOKABLE void save();
    // "Fotoğraf seç".
    Q_INVOKABLE void pickPhoto();
    // "Fotoğrafı kaldır": nothing is stored until the save.
    Q_INVOKABLE void removePhoto();
    // "Güncel profili yükle": asks first.
    Q_INVOKABLE void reload();
    // "Bozuk yerel kaydı sıfırla": asks first.
    Q_INVOKABLE void repair();
    // The open question's answer (dismissing the dialog is no).
    Q_INVOKABLE void answerConfirmation(bool yes);
    // System back: refused while busy; otherwise the page leaves without a result.
    Q_INVOKABLE bool requestClose();
    // The view is gone: later results change nothing.
    Q_INVOKABLE void detach();

Q_SIGNALS:
    void nameChanged();
    void photoChanged();
    void stateChanged();

private:
#ifndef Q_MOC_RUN
    static QCoro::Task<void> runSave(QPointer<ProfileEditorPageModel> self);
    static QCoro::Task<void> runPick(QPointer<ProfileEditorPageModel> self);
    static QCoro::Task<void> runReload(QPointer<ProfileEditorPageModel> self);
    static QCoro::Task<void> runRepair(QPointer<ProfileEditorPageModel> self);
    static bool shown(const QPointer<ProfileEditorPageModel>& self);
    bool topmost() const;
    void setBusy(bool busy, bool photo = false);
    void takeProfile(const cloud::LocalProfile& profile);
    void setPhoto(std::optional<QByteArray> photo);

    cloud::LocalProfileStore store_;
    cloud::PhotoFileChooser chooser_;
    cloud::PhotoNormalizeFunction normalize_;
    cloud::LocalProfile expected_;
    std::optional<cloud::LocalProfile> result_;
#endif
    QPointer<PageNavigator> navigator_;
    QString name_;
    std::optional<QByteArray> photo_;
    QString avatarSource_;
    bool open_ = true;
    bool busy_ = false;
    bool preparingPhoto_ = false;
    bool conflict_ = false;
    bool unreadable_ = false;
    QString message_;
    QString dialogKind_;
};

} // namespace quenlo::ui

#ifndef Q_MOC_RUN
// The page's result: the saved profile (an invalid QVariant when the user leaves without saving).
Q_DECLARE_METATYPE(quenlo::cloud::LocalProfile)
#endif
