#include "ui/profiles/control_profiles_page_model.h"

#include "ui/common/utf8_text.h"
#include "ui/profiles/control_profile_editor_model.h"
#include "ui/profiles/control_profile_summary_model.h"
#include "ui/profiles/control_texts.h"

#include <QVariantMap>

#include <algorithm>

namespace quenlo::ui {

namespace {

const QString kLoadFailed = QStringLiteral("Profiller okunamadı. Mevcut kayıtlar değiştirilmedi.");
const QString kConflict = QStringLiteral("Profiller başka bir işlemde değişti. Yeniden yükleyin.");
const QString kProfileSaveFailed = QStringLiteral("Kaydedilemedi. Adın benzersiz olduğunu kontrol edin ve yeniden deneyin.");
const QString kBadName =
    QStringLiteral("Ad boş olamaz, en fazla 32 karakter olmalı ve başka bir profille aynı olmamalı.");
const QString kUpdated = QStringLiteral("Profil güncellendi. Uygulamak için listeden seçin.");
const QString kEditorSource = QStringLiteral("Bu hesaptaki kayıtlı profil");

QString lowerName(const QString& name)
{
    return q(ControlProfile::foldedName(name.toStdString()));
}

} // namespace

QString foldProfileName(const QString& name)
{
    QString text = name;
    text.replace(QStringLiteral("İ"), QStringLiteral("i"));
    text = text.toLower();
    text.replace(u'ı', u'i');
    text.replace(u'ş', u's');
    text.replace(u'ğ', u'g');
    text.replace(u'ü', u'u');
    text.replace(u'ö', u'o');
    text.replace(u'ç', u'c');
    return text;
}

ProfileNameDialogModel::ProfileNameDialogModel(QString initial, QSet<QString> taken, QObject* parent)
    : QObject(parent), initial_(std::move(initial)), taken_(std::move(taken))
{
}

QString ProfileNameDialogModel::validate(const QString& text) const
{
    const QString name = text.trimmed();
    if (name.isEmpty())
        return QStringLiteral("Bir profil adı girin.");
    const QString tooLong = QStringLiteral("Geçerli bir ad girin (en fazla 32 karakter).");
    if (name.size() > kMaxNameLength)
        return tooLong;
    for (QChar c : name)
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            return tooLong;
    if (taken_.contains(lowerName(name)))
        return QStringLiteral("Bu adla bir profil zaten var.");
    return {};
}

bool ProfileNameDialogModel::submit(const QString& text)
{
    if (done_)
        return false;
    error_ = validate(text);
    Q_EMIT errorChanged();
    if (!error_.isEmpty())
        return false;
    done_ = true;
    Q_EMIT finished(true, text.trimmed());
    return true;
}

void ProfileNameDialogModel::cancel()
{
    if (done_)
        return;
    done_ = true;
    Q_EMIT finished(false, QString());
}

ControlProfilesPageModel::ControlProfilesPageModel(ControlProfilesStore& store, ControlProfile current,
                                                   WindowsControlSoundPlayer* player, QObject* parent)
    : QObject(parent), store_(&store), current_(std::move(current)), player_(player)
{
    load();
}

ControlProfilesPageModel::~ControlProfilesPageModel()
{
    shown_ = false;
}

int ControlProfilesPageModel::profileCount() const
{
    return collection_ ? static_cast<int>(collection_->profiles().size()) : 0;
}

bool ControlProfilesPageModel::canCreate() const
{
    return idle() && collection_->profiles().size() < ControlProfileCollection::kMaxProfiles;
}

void ControlProfilesPageModel::setSearch(const QString& search)
{
    const QString limited = search.left(kSearchMaxLength);
    if (limited == search_)
        return;
    search_ = limited;
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::setSortByName(bool byName)
{
    if (sortByName_ == byName)
        return;
    sortByName_ = byName;
    Q_EMIT stateChanged();
}

std::vector<ControlProfile> ControlProfilesPageModel::visible() const
{
    std::vector<ControlProfile> list;
    if (!collection_)
        return list;
    const QString query = foldProfileName(search_.trimmed());
    for (const ControlProfile& profile : collection_->profiles())
        if (query.isEmpty() || foldProfileName(q(profile.name())).contains(query))
            list.push_back(profile);
    if (sortByName_) {
        // QString compares UTF-16 code units.
        std::stable_sort(list.begin(), list.end(), [](const ControlProfile& a, const ControlProfile& b) {
            const QString fa = foldProfileName(q(a.name())), fb = foldProfileName(q(b.name()));
            if (fa != fb)
                return fa < fb;
            return q(a.id()) < q(b.id());
        });
    }
    return list;
}

QVariantList ControlProfilesPageModel::visibleProfiles() const
{
    QVariantList rows;
    for (const ControlProfile& profile : visible())
        rows << QVariantMap{{"id", q(profile.id())},
                            {"name", q(profile.name())},
                            {"layout", layoutLabel(profile.layout())},
                            {"appearance", appearanceLabel(profile.appearance())}};
    return rows;
}

const ControlProfile* ControlProfilesPageModel::find(const QString& id) const
{
    if (!collection_)
        return nullptr;
    for (const ControlProfile& profile : collection_->profiles())
        if (q(profile.id()) == id)
            return &profile;
    return nullptr;
}

void ControlProfilesPageModel::setBusy(bool busy)
{
    busy_ = busy;
    if (busy)
        error_.clear();
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::load()
{
    if (!shown_ || busy_)
        return;
    setBusy(true);
    auto running = runLoad(QPointer<ControlProfilesPageModel>(this));
    (void)running;
}

QCoro::Task<void> ControlProfilesPageModel::runLoad(QPointer<ControlProfilesPageModel> self)
{
    std::optional<ControlProfileCollection> loaded;
    try {
        auto loading = self->store_->load();
        loaded = co_await std::move(loading);
    } catch (...) {
    }
    if (!self || !self->shown_)
        co_return;
    self->collection_ = std::move(loaded);
    if (!self->collection_)
        self->error_ = kLoadFailed;
    self->busy_ = false;
    Q_EMIT self->stateChanged();
}

QCoro::Task<bool> ControlProfilesPageModel::runSave(QPointer<ControlProfilesPageModel> self,
                                                    std::vector<ControlProfile> profiles)
{
    self->setBusy(true);
    const std::int64_t revision = self->collection_ ? self->collection_->revision() : 0;
    std::optional<ControlProfileCollection> saved;
    bool conflict = false;
    try {
        auto saving = self->store_->save(std::move(profiles), revision);
        saved = co_await std::move(saving);
    } catch (const ControlProfileConflict&) {
        conflict = true;
    } catch (...) {
    }
    if (!self || !self->shown_)
        co_return false;
    if (saved) {
        self->collection_ = std::move(saved);
    } else if (conflict) {
        self->collection_.reset();
        self->error_ = kConflict;
    } else {
        self->error_ = kProfileSaveFailed;
    }
    self->busy_ = false;
    Q_EMIT self->stateChanged();
    co_return saved.has_value();
}

QCoro::Task<void> ControlProfilesPageModel::saveThenNotify(QPointer<ControlProfilesPageModel> self,
                                                           std::vector<ControlProfile> profiles, QString noticeText)
{
    auto saving = runSave(self, std::move(profiles));
    const bool ok = co_await std::move(saving);
    if (ok && self && self->shown_ && !noticeText.isEmpty())
        Q_EMIT self->notice(noticeText, kUpdatedNoticeMs);
}

void ControlProfilesPageModel::startSave(std::vector<ControlProfile> profiles, QString noticeText)
{
    auto running = saveThenNotify(QPointer<ControlProfilesPageModel>(this), std::move(profiles), std::move(noticeText));
    (void)running;
}

ControlProfile ControlProfilesPageModel::withCurrentSettings(std::string id, std::string_view name) const
{
    return ControlProfile(std::move(id), name, current_.mouse(), current_.layout(), current_.appearance(),
                          current_.sounds(), current_.gamepad());
}

void ControlProfilesPageModel::openNameDialog(QString initial, QSet<QString> taken, std::function<void(QString)> done)
{
    dialogOpen_ = true;
    dialogKind_ = QStringLiteral("name");
    nameDialog_ = new ProfileNameDialogModel(std::move(initial), std::move(taken), this);
    QPointer<ControlProfilesPageModel> self(this);
    connect(nameDialog_, &ProfileNameDialogModel::finished, this,
            [self, done = std::move(done)](bool accepted, const QString& name) {
                if (!self)
                    return;
                self->closeDialog();
                if (accepted && self->shown_)
                    done(name);
            });
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::closeDialog()
{
    dialogOpen_ = false;
    dialogKind_.clear();
    dialogProfileName_.clear();
    if (nameDialog_)
        nameDialog_->deleteLater();
    nameDialog_ = nullptr;
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::create()
{
    if (!idle())
        return;
    QSet<QString> taken;
    for (const ControlProfile& profile : collection_->profiles())
        taken.insert(lowerName(q(profile.name())));
    openNameDialog({}, taken, [this](const QString& name) {
        if (!collection_)
            return;
        std::vector<ControlProfile> profiles = collection_->profiles();
        try {
            profiles.push_back(withCurrentSettings(newControlProfileId(), name.toStdString()));
        } catch (const std::exception&) {
            error_ = kBadName;
            Q_EMIT stateChanged();
            return;
        }
        startSave(std::move(profiles));
    });
}

void ControlProfilesPageModel::rename(const QString& id)
{
    const ControlProfile* profile = find(id);
    if (!idle() || !profile)
        return;
    QSet<QString> taken;
    for (const ControlProfile& other : collection_->profiles())
        if (other.id() != profile->id())
            taken.insert(lowerName(q(other.name())));
    const std::string oldName = profile->name();
    const std::string profileId = profile->id();
    openNameDialog(q(oldName), taken, [this, oldName, profileId](const QString& name) {
        if (!collection_ || name.toStdString() == oldName)
            return;
        std::vector<ControlProfile> profiles = collection_->profiles();
        for (ControlProfile& p : profiles)
            if (p.id() == profileId)
                p = ControlProfile(p.id(), name.toStdString(), p.mouse(), p.layout(), p.appearance(), p.sounds(),
                                   p.gamepad());
        startSave(std::move(profiles));
    });
}

void ControlProfilesPageModel::update(const QString& id)
{
    const ControlProfile* profile = find(id);
    if (!idle() || !profile)
        return;
    dialogOpen_ = true;
    dialogKind_ = QStringLiteral("update");
    dialogProfileName_ = q(profile->name());
    const std::string profileId = profile->id();
    confirmation_ = [this, profileId](bool yes) {
        dialogOpen_ = false;
        if (!yes || !collection_)
            return;
        std::vector<ControlProfile> profiles = collection_->profiles();
        for (ControlProfile& p : profiles)
            if (p.id() == profileId)
                p = withCurrentSettings(p.id(), p.name());
        startSave(std::move(profiles), kUpdated);
    };
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::remove(const QString& id)
{
    const ControlProfile* profile = find(id);
    if (!shown_ || !profile || !dialogKind_.isEmpty())
        return;
    // The open dialog blocks the screen; dialogOpen stays as it is.
    dialogKind_ = QStringLiteral("delete");
    dialogProfileName_ = q(profile->name());
    const std::string profileId = profile->id();
    confirmation_ = [this, profileId](bool yes) {
        if (!yes || !collection_)
            return;
        std::vector<ControlProfile> profiles;
        for (const ControlProfile& p : collection_->profiles())
            if (p.id() != profileId)
                profiles.push_back(p);
        startSave(std::move(profiles));
    };
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::answerConfirmation(bool yes)
{
    if (!confirmation_)
        return;
    auto answer = std::move(confirmation_);
    confirmation_ = nullptr;
    dialogKind_.clear();
    dialogProfileName_.clear();
    if (shown_)
        answer(yes);
    Q_EMIT stateChanged();
}

void ControlProfilesPageModel::choose(const QString& id, const QString& entry)
{
    if (!idle() || !find(id))
        return;
    if (entry == QStringLiteral("edit"))
        edit(id);
    else if (entry == QStringLiteral("details"))
        Q_EMIT detailsRequested(new ControlProfileSummaryModel(*find(id), current_, this));
    else if (entry == QStringLiteral("rename"))
        rename(id);
    else if (entry == QStringLiteral("update"))
        update(id);
    else if (entry == QStringLiteral("delete"))
        remove(id);
}

void ControlProfilesPageModel::edit(const QString& id)
{
    const ControlProfile* profile = find(id);
    if (!idle() || !profile)
        return;
    const ControlProfileCollection base = *collection_;
    const std::string editedId = profile->id();
    QPointer<ControlProfilesPageModel> self(this);
    ControlProfilesStore* store = store_;
    auto onSave = [self, store, base, editedId](ControlProfile draft) {
        return editorSave(self, store, base, editedId, std::move(draft));
    };
    auto onSaveCopy = [self, store](ControlProfile draft) { return editorSaveCopy(self, store, std::move(draft)); };
    dialogOpen_ = true;
    editor_ = new ControlProfileEditorModel(*profile, onSave, onSaveCopy, kEditorSource, player_, std::nullopt,
                                           std::nullopt, this);
    Q_EMIT stateChanged();
    Q_EMIT editorOpened(editor_);
}

void ControlProfilesPageModel::editorClosed()
{
    // The page may still read the editor while it goes; the editor stays with this model.
    if (editor_)
        editor_->detach();
    editor_ = nullptr;
    dialogOpen_ = false;
    Q_EMIT stateChanged();
}

QCoro::Task<ControlProfile> ControlProfilesPageModel::editorSave(QPointer<ControlProfilesPageModel> self,
                                                                 ControlProfilesStore* store,
                                                                 ControlProfileCollection base, std::string id,
                                                                 ControlProfile draft)
{
    std::vector<ControlProfile> profiles = base.profiles();
    for (ControlProfile& p : profiles)
        if (p.id() == id)
            p = draft;
    auto saving = store->save(std::move(profiles), base.revision());
    ControlProfileCollection saved = co_await std::move(saving);
    if (self && self->shown_) {
        self->collection_ = std::move(saved);
        Q_EMIT self->stateChanged();
    }
    co_return draft;
}

QCoro::Task<ControlProfile> ControlProfilesPageModel::editorSaveCopy(QPointer<ControlProfilesPageModel> self,
                                                                     ControlProfilesStore* store,
                                                                     ControlProfile draft)
{
    auto loading = store->load();
    const ControlProfileCollection fresh = co_await std::move(loading);
    std::vector<std::string> names;
    for (const ControlProfile& p : fresh.profiles())
        names.push_back(ControlProfile::foldedName(p.name()));
    Json json = draft.toJson();
    json["id"] = newControlProfileId();
    json["name"] = controlProfileCopyName(draft.name(), names);
    ControlProfile copy = ControlProfile::fromJson(json);
    std::vector<ControlProfile> profiles = fresh.profiles();
    profiles.push_back(copy);
    auto saving = store->save(std::move(profiles), fresh.revision());
    ControlProfileCollection saved = co_await std::move(saving);
    if (self && self->shown_) {
        self->collection_ = std::move(saved);
        Q_EMIT self->stateChanged();
    }
    co_return copy;
}

bool ControlProfilesPageModel::requestClose()
{
    if (busy_)
        return false;
    if (navigator_)
        navigator_->close(this);
    return true;
}

void ControlProfilesPageModel::detach()
{
    shown_ = false;
    if (editor_)
        editor_->detach();
}

} // namespace quenlo::ui
