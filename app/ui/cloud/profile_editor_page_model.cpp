#include "ui/cloud/profile_editor_page_model.h"

#include "core/errors.h"
#include "ui/common/page_navigator.h"
#include "ui/common/utf8_text.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace quenlo::ui {

namespace {

const QString kBadNickname = QStringLiteral(
    "Takma ad en fazla 32 karakter olabilir; harf, rakam, boşluk, nokta, tire ve alt çizgi kullanın.");
const QString kUnreadable = QStringLiteral(
    "Bu cihazdaki profil kaydı okunamıyor. Sıfırlamadan yeni kayıt yazılmadı; taslağınız korunuyor.");
const QString kChanged = QStringLiteral(
    "Profil siz düzenlerken değişti. Taslağınız korunuyor; güncel kaydı yükleyip yeniden düzenleyin.");
const QString kSaveFailed = QStringLiteral("Profil kaydedilemedi. Değişiklikler uygulanmadı.");
const QString kPhotoFailed = QStringLiteral("Fotoğraf seçilemedi. Daha küçük bir görsel ile yeniden deneyin.");
const QString kReloadFailed = QStringLiteral("Güncel profil okunamadı. Taslağınız korunuyor.");
const QString kRepaired = QStringLiteral(
    "Yerel kayıt sıfırlandı. Taslağınızı kaydedebilir veya geri dönüp buluttaki profili alabilirsiniz.");
const QString kRepairStale = QStringLiteral("Kayıt artık okunabilir veya değişmiş. Güncel profili yükleyin.");
const QString kRepairFailed = QStringLiteral("Yerel kayıt sıfırlanamadı. Taslağınız korunuyor.");

// The photo (a square JPEG) scaled into a circle of `pixels`, transparent around it.
QString roundPicture(const QByteArray& jpeg, int pixels)
{
    QImage photo = QImage::fromData(jpeg, "jpeg");
    if (photo.isNull())
        return {};
    photo = photo.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage round(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    {
        QPainter painter(&round);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(QRectF(0, 0, pixels, pixels));
        painter.setClipPath(circle);
        painter.drawImage(QPointF((pixels - photo.width()) / 2.0, (pixels - photo.height()) / 2.0), photo);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    round.save(&buffer, "png");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

} // namespace

ProfileEditorPageModel::ProfileEditorPageModel(cloud::LocalProfile profile, cloud::LocalProfileStore store,
                                               cloud::PhotoFileChooser chooser, PageNavigator* navigator,
                                               QObject* parent, cloud::PhotoNormalizeFunction normalize)
    : QObject(parent), store_(std::move(store)), chooser_(std::move(chooser)), normalize_(normalize),
      // The canonical form: what the store compares against is the record as it encodes.
      expected_(cloud::LocalProfile::decode(profile.encode())), navigator_(navigator),
      name_(q(profile.nickname()))
{
    setPhoto(profile.photo());
}

void ProfileEditorPageModel::setPhoto(std::optional<QByteArray> photo)
{
    photo_ = std::move(photo);
    avatarSource_ = photo_ ? roundPicture(*photo_, kAvatarPixels) : QString();
    Q_EMIT photoChanged();
}

ProfileEditorPageModel::~ProfileEditorPageModel()
{
    open_ = false;
}

void ProfileEditorPageModel::setName(const QString& name)
{
    if (name == name_ || busy_ || !open_)
        return;
    name_ = name;
    Q_EMIT nameChanged();
}

QString ProfileEditorPageModel::photoSource() const
{
    if (!photo_)
        return {};
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(photo_->toBase64());
}

QString ProfileEditorPageModel::fieldLimited(const QString& text)
{
    qsizetype end = 0;
    int characters = 0;
    while (end < text.size() && characters < kFieldCharacters) {
        end += (text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate()) ? 2 : 1;
        ++characters;
    }
    return text.left(end);
}

int ProfileEditorPageModel::fieldLength(const QString& text)
{
    return static_cast<int>(text.toStdU32String().size());
}

bool ProfileEditorPageModel::shown(const QPointer<ProfileEditorPageModel>& self)
{
    return self && self->open_ && (!self->navigator_ || self->navigator_->contains(self.data()));
}

bool ProfileEditorPageModel::topmost() const
{
    return open_ && dialogKind_.isEmpty() && navigator_ && navigator_->isTopmost(this);
}

void ProfileEditorPageModel::setBusy(bool busy, bool photo)
{
    busy_ = busy;
    preparingPhoto_ = busy && photo;
    Q_EMIT stateChanged();
}

void ProfileEditorPageModel::takeProfile(const cloud::LocalProfile& profile)
{
    expected_ = profile;
    name_ = q(profile.nickname());
    Q_EMIT nameChanged();
    setPhoto(profile.photo());
}

void ProfileEditorPageModel::save()
{
    if (busy_ || !topmost())
        return;
    auto running = runSave(QPointer<ProfileEditorPageModel>(this));
    (void)running;
}

QCoro::Task<void> ProfileEditorPageModel::runSave(QPointer<ProfileEditorPageModel> self)
{
    self->message_.clear();
    self->setBusy(true);
    std::optional<cloud::LocalProfile> next;
    try {
        next.emplace(self->name_.toStdString(), self->photo_);
    } catch (const FormatError&) {
        self->message_ = kBadNickname;
    } catch (...) {
        self->message_ = kSaveFailed;
    }
    if (next) {
        enum class Outcome { saved, changed, unreadable, failed } outcome = Outcome::failed;
        try {
            cloud::LocalProfileStore store = self->store_;
            auto saving = store.saveIfUnchanged(self->expected_, *next);
            outcome = co_await std::move(saving) ? Outcome::saved : Outcome::changed;
        } catch (const FormatError&) {
            outcome = Outcome::unreadable;
        } catch (...) {
        }
        if (!shown(self))
            co_return;
        switch (outcome) {
        case Outcome::saved:
            self->result_ = *next;
            self->busy_ = false;
            if (self->topmost()) {
                Q_EMIT self->stateChanged();
                // The page goes with this; nothing may touch it afterwards.
                self->navigator_->close(self.data(), QVariant::fromValue(*next));
                co_return;
            }
            break;
        case Outcome::changed:
            self->conflict_ = true;
            self->message_ = kChanged;
            break;
        case Outcome::unreadable:
            self->unreadable_ = true;
            self->message_ = kUnreadable;
            break;
        case Outcome::failed:
            self->message_ = kSaveFailed;
            break;
        }
    }
    if (self)
        self->setBusy(false);
}

void ProfileEditorPageModel::pickPhoto()
{
    if (busy_ || !open_ || !dialogKind_.isEmpty())
        return;
    auto running = runPick(QPointer<ProfileEditorPageModel>(this));
    (void)running;
}

QCoro::Task<void> ProfileEditorPageModel::runPick(QPointer<ProfileEditorPageModel> self)
{
    self->message_.clear();
    self->setBusy(true, true);
    std::optional<QByteArray> picked;
    bool failed = false;
    try {
        auto picking = cloud::pickProfilePhoto(self->chooser_, self->normalize_);
        picked = co_await std::move(picking);
        if (picked)
            (void)cloud::LocalProfile(std::string_view(), picked); // the bytes must make a valid photo
    } catch (...) {
        failed = true;
    }
    if (!shown(self))
        co_return;
    if (failed) {
        self->message_ = kPhotoFailed;
    } else if (picked) {
        self->setPhoto(std::move(picked));
    }
    self->setBusy(false);
}

void ProfileEditorPageModel::removePhoto()
{
    if (busy_ || !open_ || !photo_)
        return;
    setPhoto(std::nullopt);
}

void ProfileEditorPageModel::reload()
{
    if (busy_ || !open_ || !dialogKind_.isEmpty() || !conflict_)
        return;
    dialogKind_ = QStringLiteral("reload");
    Q_EMIT stateChanged();
}

void ProfileEditorPageModel::repair()
{
    if (busy_ || !open_ || !dialogKind_.isEmpty() || !unreadable_)
        return;
    dialogKind_ = QStringLiteral("repair");
    Q_EMIT stateChanged();
}

void ProfileEditorPageModel::answerConfirmation(bool yes)
{
    if (dialogKind_.isEmpty())
        return;
    const QString kind = dialogKind_;
    dialogKind_.clear();
    Q_EMIT stateChanged();
    if (!yes || !shown(QPointer<ProfileEditorPageModel>(this)) || busy_)
        return;
    auto running = kind == QLatin1String("reload") ? runReload(QPointer<ProfileEditorPageModel>(this))
                                                    : runRepair(QPointer<ProfileEditorPageModel>(this));
    (void)running;
}

QCoro::Task<void> ProfileEditorPageModel::runReload(QPointer<ProfileEditorPageModel> self)
{
    self->setBusy(true);
    std::optional<cloud::LocalProfile> loaded;
    try {
        cloud::LocalProfileStore store = self->store_;
        auto loading = store.load();
        loaded = co_await std::move(loading);
    } catch (...) {
    }
    if (!shown(self))
        co_return;
    if (loaded) {
        self->takeProfile(*loaded);
        self->conflict_ = false;
        self->message_.clear();
    } else {
        self->message_ = kReloadFailed;
    }
    self->setBusy(false);
}

QCoro::Task<void> ProfileEditorPageModel::runRepair(QPointer<ProfileEditorPageModel> self)
{
    self->setBusy(true);
    std::optional<bool> replaced;
    try {
        cloud::LocalProfileStore store = self->store_;
        auto resetting = store.resetUnreadable();
        replaced = co_await std::move(resetting);
    } catch (...) {
    }
    if (!shown(self))
        co_return;
    if (!replaced) {
        self->message_ = kRepairFailed;
    } else if (*replaced) {
        // The draft stays on screen; the next save writes it over the empty record.
        self->expected_ = cloud::LocalProfile();
        self->unreadable_ = false;
        self->conflict_ = false;
        self->message_ = kRepaired;
    } else {
        self->conflict_ = true;
        self->unreadable_ = false;
        self->message_ = kRepairStale;
    }
    self->setBusy(false);
}

bool ProfileEditorPageModel::requestClose()
{
    if (busy_)
        return false;
    if (navigator_ && navigator_->contains(this))
        navigator_->close(this);
    open_ = false;
    return true;
}

void ProfileEditorPageModel::detach()
{
    open_ = false;
}

} // namespace quenlo::ui
