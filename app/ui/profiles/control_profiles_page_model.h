#pragma once
// The control profiles screen's state: the account's profiles as last loaded or saved, search and
// sort, and the create, rename, update, delete and edit flows, each written through the profile
// store with its revision check. The screen never applies a profile.
#ifndef Q_MOC_RUN
#include "core/settings/control_profiles_store.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/profiles/control_profile_editor_model.h"
#include "ui/profiles/control_profile_summary_model.h"
#include "ui/common/page_navigator.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace quenlo {
class WindowsControlSoundPlayer;
}

namespace quenlo::ui {

// Search folding: "İ" to "i", lower case, then ı ş ğ ü ö ç to i s g u o c.
QString foldProfileName(const QString& name);

// The name dialog: validates on submit and closes with the trimmed name.
class ProfileNameDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the profiles screen")
    Q_PROPERTY(QString initial READ initial CONSTANT)
    Q_PROPERTY(bool renaming READ renaming CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
public:
    static constexpr int kMaxNameLength = 32;

    ProfileNameDialogModel(QString initial, QSet<QString> taken, QObject* parent = nullptr);

    QString initial() const { return initial_; }
    bool renaming() const { return !initial_.isEmpty(); }
    QString error() const { return error_; }

    // The error text for this field content, or empty when it may be used.
    QString validate(const QString& text) const;
    // "Kaydet" and the keyboard's done action: closes with the trimmed name when it is valid.
    Q_INVOKABLE bool submit(const QString& text);
    // "Vazgeç".
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void errorChanged();
    // name empty: cancelled.
    void finished(bool accepted, const QString& name);

private:
    QString initial_;
    QSet<QString> taken_;
    QString error_;
    bool done_ = false;
};

class ControlProfilesPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY stateChanged)
    Q_PROPERTY(int profileCount READ profileCount NOTIFY stateChanged)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY stateChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY stateChanged)
    Q_PROPERTY(bool sortByName READ sortByName WRITE setSortByName NOTIFY stateChanged)
    // The filtered, ordered profiles: {id, name, layout, appearance}.
    Q_PROPERTY(QVariantList visibleProfiles READ visibleProfiles NOTIFY stateChanged)
    // The open dialog: "" (none), "name", "update" or "delete"; its profile's name; the name dialog.
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY stateChanged)
    Q_PROPERTY(QString dialogProfileName READ dialogProfileName NOTIFY stateChanged)
    Q_PROPERTY(quenlo::ui::ProfileNameDialogModel* nameDialog READ nameDialog NOTIFY stateChanged)
    // The editor while it is open.
    Q_PROPERTY(quenlo::ui::ControlProfileEditorModel* editor READ editor NOTIFY stateChanged)
public:
    static constexpr int kSearchMaxLength = 64;
    static constexpr int kUpdatedNoticeMs = 4000;

    // current: the settings in force when the screen opened (the workspace names it "Mevcut").
    ControlProfilesPageModel(ControlProfilesStore& store, ControlProfile current, WindowsControlSoundPlayer* player,
                             QObject* parent = nullptr);
    ~ControlProfilesPageModel() override;

    bool busy() const { return busy_; }
    bool dialogOpen() const { return dialogOpen_; }
    QString error() const { return error_; }
    bool loaded() const { return collection_.has_value(); }
    int profileCount() const;
    bool canCreate() const;
    QString search() const { return search_; }
    void setSearch(const QString& search);
    bool sortByName() const { return sortByName_; }
    void setSortByName(bool byName);
    QVariantList visibleProfiles() const;
    QString dialogKind() const { return dialogKind_; }
    QString dialogProfileName() const { return dialogProfileName_; }
    ProfileNameDialogModel* nameDialog() const { return nameDialog_; }
    ControlProfileEditorModel* editor() const { return editor_; }

    const std::optional<ControlProfileCollection>& collection() const { return collection_; }
    // The filtered and ordered list.
    std::vector<ControlProfile> visible() const;

    Q_INVOKABLE void load();
    Q_INVOKABLE void create();
    Q_INVOKABLE void rename(const QString& id);
    Q_INVOKABLE void update(const QString& id);
    Q_INVOKABLE void remove(const QString& id);
    Q_INVOKABLE void edit(const QString& id);
    // A trailing menu entry ("edit", "details", "rename", "update", "delete"), carried out only
    // when no load or save runs, no dialog is open and a collection is loaded.
    Q_INVOKABLE void choose(const QString& id, const QString& entry);
    // The answer of the update or delete confirmation.
    Q_INVOKABLE void answerConfirmation(bool yes);
    // The editor's page closed.
    Q_INVOKABLE void editorClosed();
    // Leaving the screen (back arrow, Escape): refused while a load or save runs. Over a page
    // navigator the screen then leaves it without a result.
    Q_INVOKABLE bool requestClose();
    // The navigator the screen was pushed on (none when its view pops it itself).
    void setNavigator(PageNavigator* navigator) { navigator_ = navigator; }
    // The screen is gone: operations that end later change nothing.
    Q_INVOKABLE void detach();

Q_SIGNALS:
    void stateChanged();
    // A short notice for the snack bar (Turkish; the view shows it through appText).
    void notice(const QString& text, int durationMs);
    // "Ayarları incele": the view pushes the details page of this summary.
    void detailsRequested(quenlo::ui::ControlProfileSummaryModel* summary);
    // The editor is ready: the view pushes its page.
    void editorOpened(quenlo::ui::ControlProfileEditorModel* editor);

private:
    QPointer<PageNavigator> navigator_;
    static QCoro::Task<void> runLoad(QPointer<ControlProfilesPageModel> self);
    static QCoro::Task<bool> runSave(QPointer<ControlProfilesPageModel> self, std::vector<ControlProfile> profiles);
    static QCoro::Task<void> saveThenNotify(QPointer<ControlProfilesPageModel> self,
                                            std::vector<ControlProfile> profiles, QString noticeText);
    static QCoro::Task<ControlProfile> editorSave(QPointer<ControlProfilesPageModel> self, ControlProfilesStore* store,
                                                  ControlProfileCollection base, std::string id, ControlProfile draft);
    static QCoro::Task<ControlProfile> editorSaveCopy(QPointer<ControlProfilesPageModel> self,
                                                      ControlProfilesStore* store, ControlProfile draft);

    bool idle() const { return shown_ && !busy_ && !dialogOpen_ && collection_.has_value(); }
    const ControlProfile* find(const QString& id) const;
    void setBusy(bool busy);
    void openNameDialog(QString initial, QSet<QString> taken, std::function<void(QString)> done);
    void closeDialog();
    void startSave(std::vector<ControlProfile> profiles, QString noticeText = {});
    ControlProfile withCurrentSettings(std::string id, std::string_view name) const;

    ControlProfilesStore* store_;
    ControlProfile current_;
    WindowsControlSoundPlayer* player_;
    std::optional<ControlProfileCollection> collection_;
    QString search_;
    bool sortByName_ = false;
    bool busy_ = false;
    bool dialogOpen_ = false;
    bool shown_ = true;
    QString error_;
    QString dialogKind_;
    QString dialogProfileName_;
    QPointer<ProfileNameDialogModel> nameDialog_;
    std::function<void(bool)> confirmation_;
    QPointer<ControlProfileEditorModel> editor_;
};

} // namespace quenlo::ui
