#include "ui/cloud/cloud_sync_page_model.h"

#include "ui/common/utf8_text.h"
#include "ui/profiles/control_texts.h"
#include "ui/common/page_navigator.h"

#include <QVariantMap>

#include <type_traits>
#include <utility>

namespace quenlo::ui {

namespace {

const QString kProfileTitle = QStringLiteral("Profil");
const QString kControlsTitle = QStringLiteral("Kontrol profilleri");
const QString kDefaultAutoSubtitle = QStringLiteral(
    "Uygulama açıkken profil ve kayıtlı kontrol profillerini eşitler. İnternet yoksa yerel değişiklikler sonraki "
    "denemede aktarılır.");
const QString kAutoFailed = QStringLiteral("Otomatik eşitleme tercihi kaydedilemedi. Önceki tercih korunuyor.");
const QString kNavigationFailed = QStringLiteral("İstatistik ekranı açılamadı. Yeniden deneyin.");
const QString kUseLocalText = QStringLiteral("Buluttaki kayıt bu cihazdaki kopyayla değiştirilecek.");
const QString kUseCloudText = QStringLiteral("Bu cihazdaki kayıt buluttaki kopyayla değiştirilecek.");

QString failureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const cloud::CloudFailure& failure) {
        switch (failure.failureCode()) {
        case cloud::CloudFailureCode::network:
            return QStringLiteral("Bağlantı kurulamadı. Bu cihazdaki kayıtlar korunuyor; yeniden deneyin.");
        case cloud::CloudFailureCode::authentication:
            return QStringLiteral("Oturum doğrulanamadı. Yeniden giriş yapıp deneyin.");
        case cloud::CloudFailureCode::denied:
            return QStringLiteral(
                "Bulut erişimine izin verilmedi. Hesap silme başlatıldıysa Ayarlar’dan silmeyi tamamlayın.");
        case cloud::CloudFailureCode::quota:
            return QStringLiteral("Bulut kullanım sınırına ulaşıldı. Daha sonra yeniden deneyin.");
        case cloud::CloudFailureCode::conflict:
            return QStringLiteral(
                "Kayıt siz işlem yaparken değişti. Eşitle’ye basıp güncel kopyaları yeniden karşılaştırın.");
        case cloud::CloudFailureCode::invalidData:
            return QStringLiteral("Bulut veya yerel kayıt okunamadı. Güvenlik için üzerine yazılmadı.");
        case cloud::CloudFailureCode::closed:
            return QStringLiteral("Eşitleme durduruldu.");
        }
    } catch (...) {
    }
    return QStringLiteral("Yerel kayıt tamamlanamadı. Eşitlemeyi yeniden deneyin.");
}

CloudSyncSection::Status statusOf(cloud::MirrorChange change)
{
    switch (change) {
    case cloud::MirrorChange::unchanged:
        return CloudSyncSection::Status::unchanged;
    case cloud::MirrorChange::uploaded:
        return CloudSyncSection::Status::uploaded;
    case cloud::MirrorChange::downloaded:
        return CloudSyncSection::Status::downloaded;
    case cloud::MirrorChange::conflict:
        break;
    }
    return CloudSyncSection::Status::conflict;
}

QVariantMap profilePreview(const cloud::LocalProfile& profile)
{
    return QVariantMap{{"nickname", q(profile.nickname())}, {"photo", profile.photo().value_or(QByteArray())}};
}

// The summaries made go into `made` (the section takes them over).
QVariantMap controlsPreview(const ControlProfileCollection& collection, QObjectList& made)
{
    QVariantList rows;
    for (const ControlProfile& profile : collection.profiles()) {
        // Compared with itself: no row is marked.
        auto* summary = new ControlProfileSummaryModel(profile, profile);
        made << summary;
        rows << QVariantMap{{"name", q(profile.name())},
                            {"layout", layoutLabel(profile.layout())},
                            {"summary", QVariant::fromValue(static_cast<QObject*>(summary))}};
    }
    return QVariantMap{{"profiles", rows}};
}

// The cloud side of a conflict, decoded with the mirror's own decoder; nothing when the cloud
// copy is gone.
template <typename Value>
std::optional<Value> cloudValue(cloud::CloudMirror<Value>& mirror, const cloud::MirrorResult<Value>& result)
{
    if (!result.snapshot || !result.snapshot->payload)
        return std::nullopt;
    try {
        return mirror.decode(*result.snapshot->payload);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

CloudSyncSection::CloudSyncSection(QString kind, QString title, QObject* parent)
    : QObject(parent), kind_(std::move(kind)), title_(std::move(title))
{
}

QString CloudSyncSection::status() const
{
    switch (status_) {
    case Status::ready:
        return QStringLiteral("Eşitlemeye hazır");
    case Status::unchanged:
        return QStringLiteral("Bu cihaz ve bulut aynı");
    case Status::uploaded:
        return QStringLiteral("Bu cihazdaki kayıt buluta kaydedildi");
    case Status::downloaded:
        return QStringLiteral("Buluttaki kayıt bu cihaza alındı");
    case Status::conflict:
        break;
    }
    return QStringLiteral("Farklı kopyalar var. Seçiminiz bekleniyor");
}

void CloudSyncSection::setResult(Status status, bool cloudMissing, QVariantMap local, QVariantMap cloud,
                                 QObjectList owned)
{
    const QObjectList old = std::exchange(owned_, owned);
    for (QObject* object : owned_)
        object->setParent(this);
    status_ = status;
    cloudMissing_ = cloudMissing;
    local_ = std::move(local);
    cloud_ = std::move(cloud);
    Q_EMIT changed();
    // The previous previews' summaries go once the view has let go of them.
    for (QObject* object : old)
        object->deleteLater();
}

CloudSyncPageModel::CloudSyncPageModel(CloudSyncPageInputs inputs, PageNavigator* navigator, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)), navigator_(navigator)
{
    if (!inputs_.store || !inputs_.sync || inputs_.store->uid() != inputs_.uid
        || inputs_.sync->store() != inputs_.store.get())
        throw cloud::CloudFailure(cloud::CloudFailureCode::authentication);
    automatic_ = inputs_.automatic;
    profileSection_ = new CloudSyncSection(QStringLiteral("profile"), kProfileTitle, this);
    controlsSection_ = new CloudSyncSection(QStringLiteral("controls"), kControlsTitle, this);
}

CloudSyncPageModel::~CloudSyncPageModel()
{
    close();
}

QString CloudSyncPageModel::automaticSubtitle() const
{
    return inputs_.autoNotice.value_or(kDefaultAutoSubtitle);
}

QString CloudSyncPageModel::dialogText() const
{
    if (dialog_.isEmpty())
        return {};
    return dialog_ == QStringLiteral("local") ? kUseLocalText : kUseCloudText;
}

void CloudSyncPageModel::close()
{
    if (!open_)
        return;
    open_ = false;
    dialog_.clear();
    dialogSection_.clear();
    // Closes both mirrors and the store: a run under way ends with closed, dropped here.
    inputs_.sync->close();
}

bool CloudSyncPageModel::requestClose()
{
    QPointer<CloudSyncPageModel> self(this);
    close();
    Q_EMIT stateChanged();
    if (self && navigator_)
        navigator_->close(this);
    return true;
}

void CloudSyncPageModel::synchronize(const QString& section)
{
    startRun(section, false, false);
}

void CloudSyncPageModel::choose(const QString& section, bool useLocal)
{
    if (!open_ || busy_ || !dialog_.isEmpty())
        return;
    CloudSyncSection* target = section == QStringLiteral("profile") ? profileSection_
        : section == QStringLiteral("controls")                       ? controlsSection_
                                                                      : nullptr;
    if (!target || !target->conflict() || (!useLocal && target->cloudMissing()))
        return;
    dialog_ = useLocal ? QStringLiteral("local") : QStringLiteral("cloud");
    dialogSection_ = section;
    Q_EMIT stateChanged();
}

void CloudSyncPageModel::answerDialog(bool yes)
{
    if (dialog_.isEmpty())
        return;
    const bool useLocal = dialog_ == QStringLiteral("local");
    const QString section = dialogSection_;
    dialog_.clear();
    dialogSection_.clear();
    Q_EMIT stateChanged();
    if (yes && open_)
        startRun(section, true, useLocal);
}

void CloudSyncPageModel::startRun(const QString& section, bool withChoice, bool useLocal)
{
    if (!open_ || busy_)
        return;
    QPointer<CloudSyncPageModel> self(this);
    if (section == QStringLiteral("profile")) {
        if (withChoice && !(profileResult_ && profileResult_->change == cloud::MirrorChange::conflict))
            return;
        auto running = runMirror<cloud::LocalProfile>(self, &inputs_.sync->profile(),
                                                      withChoice ? profileResult_ : std::nullopt, useLocal);
        (void)running;
    } else if (section == QStringLiteral("controls")) {
        if (withChoice && !(controlsResult_ && controlsResult_->change == cloud::MirrorChange::conflict))
            return;
        auto running = runMirror<ControlProfileCollection>(self, &inputs_.sync->controls(),
                                                           withChoice ? controlsResult_ : std::nullopt, useLocal);
        (void)running;
    }
}

void CloudSyncPageModel::setProfileResult(const cloud::MirrorResult<cloud::LocalProfile>& result)
{
    profileResult_ = result;
    if (result.change != cloud::MirrorChange::conflict) {
        profileSection_->setResult(statusOf(result.change), false, {}, {});
        return;
    }
    const auto cloudSide = cloudValue(inputs_.sync->profile(), result);
    profileSection_->setResult(CloudSyncSection::Status::conflict, !cloudSide, profilePreview(result.value),
                               cloudSide ? profilePreview(*cloudSide) : QVariantMap());
}

void CloudSyncPageModel::setControlsResult(const cloud::MirrorResult<ControlProfileCollection>& result)
{
    controlsResult_ = result;
    if (result.change != cloud::MirrorChange::conflict) {
        controlsSection_->setResult(statusOf(result.change), false, {}, {});
        return;
    }
    const auto cloudSide = cloudValue(inputs_.sync->controls(), result);
    QObjectList summaries;
    QVariantMap local = controlsPreview(result.value, summaries);
    QVariantMap cloudPreview = cloudSide ? controlsPreview(*cloudSide, summaries) : QVariantMap();
    controlsSection_->setResult(CloudSyncSection::Status::conflict, !cloudSide, std::move(local),
                                std::move(cloudPreview), std::move(summaries));
}

template <typename Value>
QCoro::Task<void> CloudSyncPageModel::runMirror(QPointer<CloudSyncPageModel> self, cloud::CloudMirror<Value>* mirror,
                                                std::optional<cloud::MirrorResult<Value>> choice, bool useLocal)
{
    self->busy_ = true;
    self->message_.clear();
    Q_EMIT self->stateChanged();
    // Both stay alive for the whole run, whatever happens to the screen meanwhile.
    std::shared_ptr<cloud::FirestoreStore> store = self->inputs_.store;
    std::shared_ptr<cloud::CloudProfileSync> sync = self->inputs_.sync;
    std::optional<cloud::MirrorResult<Value>> result;
    std::exception_ptr error;
    try {
        // An account whose cloud data is being erased: the mirror never reads nor writes.
        auto reading = store->read(cloud::CloudAddress(cloud::CloudKind::state));
        const std::optional<cloud::CloudSnapshot> state = co_await std::move(reading);
        if (state && state->epoch == std::string(cloud::kErasureEpoch))
            throw cloud::CloudFailure(cloud::CloudFailureCode::denied);
        if (choice) {
            auto resolving = mirror->resolve(std::move(*choice), useLocal);
            result.emplace(co_await std::move(resolving));
        } else {
            auto syncing = mirror->sync();
            result.emplace(co_await std::move(syncing));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !self->open_)
        co_return;
    if (result) {
        if constexpr (std::is_same_v<Value, cloud::LocalProfile>)
            self->setProfileResult(*result);
        else
            self->setControlsResult(*result);
    } else {
        self->message_ = failureText(error);
    }
    self->busy_ = false;
    Q_EMIT self->stateChanged();
}

void CloudSyncPageModel::changeAutomatic(bool enabled)
{
    if (!open_ || busy_)
        return;
    auto running = runAutomatic(QPointer<CloudSyncPageModel>(this), enabled);
    (void)running;
}

QCoro::Task<void> CloudSyncPageModel::runAutomatic(QPointer<CloudSyncPageModel> self, bool enabled)
{
    self->busy_ = true;
    Q_EMIT self->stateChanged();
    auto setAutoCloud = self->inputs_.setAutoCloud;
    bool stored = false;
    try {
        if (!setAutoCloud)
            throw cloud::CloudFailure(cloud::CloudFailureCode::closed);
        auto storing = setAutoCloud(enabled);
        co_await std::move(storing);
        stored = true;
    } catch (...) {
    }
    if (!self || !self->open_)
        co_return;
    if (stored)
        self->automatic_ = enabled;
    else
        self->message_ = kAutoFailed;
    self->busy_ = false;
    Q_EMIT self->stateChanged();
}

void CloudSyncPageModel::openUsage()
{
    if (!open_ || busy_)
        return;
    auto running = runNavigation(QPointer<CloudSyncPageModel>(this), inputs_.openCloudUsage);
    (void)running;
}

void CloudSyncPageModel::openControlDevices()
{
    if (!open_ || busy_)
        return;
    auto running = runNavigation(QPointer<CloudSyncPageModel>(this), inputs_.openControlDevices);
    (void)running;
}

QCoro::Task<void> CloudSyncPageModel::runNavigation(QPointer<CloudSyncPageModel> self,
                                                    std::function<QCoro::Task<void>()> open)
{
    self->busy_ = true;
    Q_EMIT self->stateChanged();
    bool opened = false;
    try {
        if (!open)
            throw cloud::CloudFailure(cloud::CloudFailureCode::closed);
        auto showing = open();
        co_await std::move(showing);
        opened = true;
    } catch (...) {
    }
    if (!self || !self->open_)
        co_return;
    if (!opened)
        self->message_ = kNavigationFailed;
    self->busy_ = false;
    Q_EMIT self->stateChanged();
}

} // namespace quenlo::ui
