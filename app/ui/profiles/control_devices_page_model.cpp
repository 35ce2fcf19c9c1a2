#include "ui/profiles/control_devices_page_model.h"

#include "cloud/cloud_types.h"
#include "core/errors.h"
#include "ui/common/utf8_text.h"
#include "ui/profiles/control_texts.h"
#include "ui/common/page_navigator.h"

#include <QVariantMap>

#include <map>

namespace quenlo::ui {

namespace {

using cloud::CloudFailure;
using cloud::CloudFailureCode;

const QString kOtherFailure = QStringLiteral("Yerel kayıt okunamadı veya kaydedilemedi. Yeniden deneyin.");
const QString kListed = QStringLiteral("Telefon listesi yenilendi. Gösterilenler son eşitlenen ayarlardır.");
const QString kLocalRefreshed = QStringLiteral("Yerel kayıt yenilendi. Gönderimler çevrimiçi oturumda yapılır.");
const QString kQueued = QStringLiteral("Bu bilgisayara kaydedildi; eşitleme bekliyor.");
const QString kCopied = QStringLiteral("Taslak kontrol profillerine kopya kaydedildi. Hedefe gönderilmedi.");
const QString kApplied = QStringLiteral("Bu öneri telefonda uygulanmış.");
const QString kRejected = QStringLiteral("Bu öneri telefonda reddedilmiş.");
const QString kSent = QStringLiteral("Öneri hesaba gönderildi. Telefonda eşitleyip inceleyerek uygulayın.");
const QString kNewerDraft = QStringLiteral("Önceki öneri eşitlendi; daha yeni yerel taslak hâlâ bekliyor.");
const QString kDiscarded = QStringLiteral("Yerel taslak bırakıldı.");
const QString kReset = QStringLiteral("Bozuk yerel kayıt sıfırlandı. Listeyi yeniden eşitleyebilirsiniz.");
const QString kResetKept = QStringLiteral("Yerel kayıt geçerli; korunuyor.");
const QString kDraftOpened =
    QStringLiteral("Yerel taslak açıldı. Son eşitlenen ayarlarla karşılaştırıp yeniden kaydedebilirsiniz.");

QString cloudText(CloudFailureCode code)
{
    switch (code) {
    case CloudFailureCode::network:
        return QStringLiteral("Ağ bağlantısı kurulamadı. Yerel taslaklar korunuyor.");
    case CloudFailureCode::authentication:
        return QStringLiteral("Hesabı yeniden doğrulamak için çevrimiçi oturum açın.");
    case CloudFailureCode::denied:
        return QStringLiteral("Hesap bu işleme izin vermiyor. Yeniden giriş yapın.");
    case CloudFailureCode::quota:
        return QStringLiteral("Eşitleme sınırına ulaşıldı. Bir süre sonra yeniden deneyin.");
    case CloudFailureCode::conflict:
        return QStringLiteral("Hedef ayarlar değişti. Listeyi yenileyip taslağı inceleyin.");
    case CloudFailureCode::invalidData:
        return QStringLiteral("Ayar kaydı okunamadı. Etkin ayarlar değiştirilmedi.");
    case CloudFailureCode::closed:
        return QStringLiteral("İşlem kapatıldı.");
    }
    return kOtherFailure;
}

bool isFormatFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FormatError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

QString controlDevicesFailureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CloudFailure& failure) {
        return cloudText(failure.failureCode());
    } catch (...) {
    }
    return kOtherFailure;
}

ControlDevicesPageModel::ControlDevicesPageModel(std::shared_ptr<cloud::ControlDeviceSync> sync,
                                                 cloud::ControlDeviceCacheStore cache, bool online, QString hostName,
                                                 WindowsControlSoundPlayer* player,
                                                 std::shared_ptr<ControlProfilesStore> profiles,
                                                 PageNavigator* navigator, QObject* parent)
    : QObject(parent), sync_(std::move(sync)), cache_(std::move(cache)), profiles_(std::move(profiles)),
      online_(online), hostName_(std::move(hostName)), player_(player), navigator_(navigator)
{
    // busy_ starts set: nothing runs until the cache is read.
    auto loading = runLoad(QPointer<ControlDevicesPageModel>(this));
    (void)loading;
}

ControlDevicesPageModel::~ControlDevicesPageModel()
{
    open_ = false;
    closeSync();
    if (editor_)
        editor_->detach();
}

void ControlDevicesPageModel::closeSync()
{
    if (sync_)
        sync_->close();
}

QVariantList ControlDevicesPageModel::devices() const
{
    QVariantList rows;
    for (const auto& [id, record] : data_.records) {
        const QString device = q(id);
        rows << QVariantMap{
            {"id", device},
            {"shortId", device.left(8)},
            {"name", q(record.name())},
            {"layout", layoutLabel(record.current().layout())},
            {"hasOffer", record.offer().has_value()},
            {"offerSource", record.offer() ? q(record.offer()->source) : QString()},
            {"hasDraft", data_.pending.contains(id)},
        };
    }
    return rows;
}

void ControlDevicesPageModel::check(const QPointer<ControlDevicesPageModel>& self)
{
    // Only leaving the navigator ends an action: the editor covering the page is not enough, or
    // no save from the editor could ever go through.
    if (!self || !self->open_ || !self->navigator_ || !self->navigator_->contains(self.data()))
        throw CloudFailure(CloudFailureCode::closed);
}

QCoro::Task<void> ControlDevicesPageModel::runLoad(QPointer<ControlDevicesPageModel> self)
{
    std::optional<cloud::ControlDeviceCacheData> loaded;
    std::exception_ptr error;
    try {
        auto loading = self->cache_.load();
        loaded = co_await std::move(loading);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !self->open_)
        co_return;
    if (loaded) {
        self->data_ = std::move(*loaded);
    } else {
        self->message_ = controlDevicesFailureText(error);
        self->unreadable_ = isFormatFailure(error);
    }
    self->busy_ = false;
    Q_EMIT self->stateChanged();
}

void ControlDevicesPageModel::fail(std::exception_ptr error)
{
    message_ = controlDevicesFailureText(error);
    unreadable_ = isFormatFailure(error);
}

void ControlDevicesPageModel::startAction(Action action)
{
    auto running = runAction(QPointer<ControlDevicesPageModel>(this), std::move(action));
    (void)running;
}

QCoro::Task<void> ControlDevicesPageModel::runAction(QPointer<ControlDevicesPageModel> self, Action action)
{
    if (!self || !self->open_ || self->busy_)
        co_return;
    // The view takes the keyboard focus away when busy turns on.
    self->busy_ = true;
    self->message_.clear();
    self->notice_.clear();
    Q_EMIT self->stateChanged();
    std::exception_ptr error;
    try {
        auto running = action(self);
        co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !self->open_)
        co_return;
    if (error)
        self->fail(error);
    self->busy_ = false;
    Q_EMIT self->stateChanged();
    Q_EMIT self->scrollToTop();
}

void ControlDevicesPageModel::refresh()
{
    startAction([](QPointer<ControlDevicesPageModel> self) { return refreshNow(std::move(self)); });
}

QCoro::Task<void> ControlDevicesPageModel::refreshNow(QPointer<ControlDevicesPageModel> self)
{
    cloud::ControlDeviceCacheStore cache = self->cache_;
    if (self->online_) {
        std::shared_ptr<cloud::ControlDeviceSync> sync = self->sync_;
        auto listing = sync->list();
        std::vector<cloud::ControlDeviceSnapshot> listed = co_await std::move(listing);
        check(self);
        std::map<std::string, cloud::ControlDeviceRecord> records;
        for (auto& snapshot : listed) {
            const auto& device = snapshot.snapshot.address.device();
            if (!device)
                throw CloudFailure(CloudFailureCode::invalidData);
            records.insert_or_assign(*device, std::move(snapshot.record));
        }
        auto remembering = cache.remember(std::move(records));
        cloud::ControlDeviceCacheData data = co_await std::move(remembering);
        check(self);
        self->data_ = std::move(data);
        self->notice_ = kListed;
    } else {
        auto loading = cache.load();
        cloud::ControlDeviceCacheData data = co_await std::move(loading);
        check(self);
        self->data_ = std::move(data);
        self->notice_ = kLocalRefreshed;
    }
}

void ControlDevicesPageModel::deliver(const QString& device)
{
    if (busy_ || !open_)
        return;
    const std::string id = device.toStdString();
    const auto draft = data_.pending.find(id);
    if (draft == data_.pending.end())
        return;
    startAction([id, edit = draft->second](QPointer<ControlDevicesPageModel> self) {
        return deliverNow(std::move(self), id, edit);
    });
}

QCoro::Task<void> ControlDevicesPageModel::deliverNow(QPointer<ControlDevicesPageModel> self, std::string device,
                                                      cloud::PendingControlDeviceEdit draft)
{
    if (!self->online_)
        throw CloudFailure(CloudFailureCode::network);
    std::shared_ptr<cloud::ControlDeviceSync> sync = self->sync_;
    cloud::ControlDeviceCacheStore cache = self->cache_;
    const std::string offerId = draft.offerId();
    auto delivering = sync->deliver(draft.base(), device, offerId, draft.profile(), draft.source());
    cloud::ControlDeviceSnapshot delivered = co_await std::move(delivering);
    check(self);
    const std::optional<cloud::ControlDeviceResolution> resolution = delivered.record.resolution();
    auto completing = cache.complete(device, draft.digest(), std::move(delivered.record));
    cloud::ControlDeviceCacheData data = co_await std::move(completing);
    check(self);
    self->data_ = std::move(data);
    if (self->data_.pending.contains(device))
        self->notice_ = kNewerDraft;
    else if (resolution && resolution->id == offerId)
        self->notice_ = resolution->applied ? kApplied : kRejected;
    else
        self->notice_ = kSent;
}

void ControlDevicesPageModel::discard(const QString& device)
{
    if (busy_ || !open_ || !dialogKind_.isEmpty())
        return;
    const std::string id = device.toStdString();
    const auto draft = data_.pending.find(id);
    if (draft == data_.pending.end())
        return;
    dialogKind_ = QStringLiteral("discard");
    confirmation_ = [this, id, digest = draft->second.digest()](bool yes) {
        if (!yes)
            return;
        startAction([id, digest](QPointer<ControlDevicesPageModel> self) {
            return discardNow(std::move(self), id, digest);
        });
    };
    Q_EMIT stateChanged();
}

QCoro::Task<void> ControlDevicesPageModel::discardNow(QPointer<ControlDevicesPageModel> self, std::string device,
                                                      std::string digest)
{
    cloud::ControlDeviceCacheStore cache = self->cache_;
    auto completing = cache.complete(std::move(device), std::move(digest));
    cloud::ControlDeviceCacheData data = co_await std::move(completing);
    check(self);
    self->data_ = std::move(data);
    self->notice_ = kDiscarded;
}

void ControlDevicesPageModel::resetCache()
{
    if (busy_ || !open_ || !dialogKind_.isEmpty())
        return;
    dialogKind_ = QStringLiteral("reset");
    confirmation_ = [this](bool yes) {
        if (!yes)
            return;
        startAction([](QPointer<ControlDevicesPageModel> self) { return resetNow(std::move(self)); });
    };
    Q_EMIT stateChanged();
}

QCoro::Task<void> ControlDevicesPageModel::resetNow(QPointer<ControlDevicesPageModel> self)
{
    cloud::ControlDeviceCacheStore cache = self->cache_;
    auto resetting = cache.resetUnreadable();
    const bool replaced = co_await std::move(resetting);
    check(self);
    auto loading = cache.load();
    cloud::ControlDeviceCacheData data = co_await std::move(loading);
    check(self);
    self->data_ = std::move(data);
    self->unreadable_ = false;
    self->notice_ = replaced ? kReset : kResetKept;
}

void ControlDevicesPageModel::answerConfirmation(bool yes)
{
    if (!confirmation_)
        return;
    auto answer = std::move(confirmation_);
    confirmation_ = nullptr;
    dialogKind_.clear();
    Q_EMIT stateChanged();
    if (open_)
        answer(yes);
}

void ControlDevicesPageModel::edit(const QString& device)
{
    const std::string id = device.toStdString();
    const auto record = data_.records.find(id);
    if (!open_ || busy_ || editing_ || record == data_.records.end())
        return;
    editing_ = true;
    const auto draft = data_.pending.find(id);
    const bool hasDraft = draft != data_.pending.end();
    const ControlProfile profile = hasDraft                 ? draft->second.profile()
                                   : record->second.offer() ? record->second.offer()->profile
                                                            : record->second.current();
    const QString subtitle = q(record->second.name()) + QStringLiteral(" • ") + device.left(8);
    QPointer<ControlDevicesPageModel> self(this);
    auto onSave = [self, id, cached = record->second](ControlProfile edited) {
        return editorSave(self, id, cached, std::move(edited));
    };
    auto onSaveCopy = [self](ControlProfile edited) { return editorSaveCopy(self, std::move(edited)); };
    editor_ = new ControlProfileEditorModel(profile, onSave, onSaveCopy, subtitle, player_, record->second.current(),
                                            hasDraft ? std::optional<QString>(kDraftOpened) : std::nullopt, this);
    Q_EMIT stateChanged();
    auto running = runEditor(self, editor_);
    (void)running;
}

QCoro::Task<void> ControlDevicesPageModel::runEditor(QPointer<ControlDevicesPageModel> self,
                                                     QPointer<ControlProfileEditorModel> editor)
{
    QPointer<PageNavigator> navigator = self->navigator_;
    try {
        if (navigator) {
            // The editor asks its opener to close it once a save or a leave has settled.
            QObject::connect(editor, &ControlProfileEditorModel::closeRequested, navigator, [navigator, editor] {
                if (navigator && editor && navigator->contains(editor))
                    navigator->close(editor);
            });
            auto showing = navigator->push(QStringLiteral("ControlProfileEditorPage"), editor);
            co_await std::move(showing);
        }
    } catch (...) {
    }
    // The editor's view may still read it while it slides away: it stays with this page.
    if (editor)
        editor->detach();
    if (!self)
        co_return;
    self->editing_ = false;
    self->editor_ = nullptr;
    Q_EMIT self->stateChanged();
}

QCoro::Task<ControlProfile> ControlDevicesPageModel::editorSave(QPointer<ControlDevicesPageModel> self,
                                                                std::string device, cloud::ControlDeviceRecord record,
                                                                ControlProfile draft)
{
    check(self);
    cloud::ControlDeviceCacheStore cache = self->cache_;
    auto queuing = cache.queue(device, std::move(record), draft, self->hostName_.toStdString());
    cloud::ControlDeviceCacheData data = co_await std::move(queuing);
    check(self);
    self->data_ = std::move(data);
    self->notice_ = kQueued;
    Q_EMIT self->stateChanged();
    if (self->online_) {
        const auto queued = self->data_.pending.find(device);
        if (queued == self->data_.pending.end())
            throw StateError("device_draft_missing");
        try {
            auto delivering = deliverNow(self, device, queued->second);
            co_await std::move(delivering);
        } catch (const CloudFailure& failure) {
            if (failure.failureCode() == CloudFailureCode::conflict)
                throw ControlProfileConflict();
            check(self);
            self->notice_ = kQueued + QStringLiteral(" ") + cloudText(failure.failureCode());
        }
        check(self);
        Q_EMIT self->stateChanged();
    }
    co_return draft;
}

QCoro::Task<ControlProfile> ControlDevicesPageModel::editorSaveCopy(QPointer<ControlDevicesPageModel> self,
                                                                    ControlProfile draft)
{
    check(self);
    std::shared_ptr<ControlProfilesStore> profiles = self->profiles_;
    auto saving = profiles->saveCopy(std::move(draft));
    ControlProfile copy = co_await std::move(saving);
    check(self);
    self->notice_ = kCopied;
    Q_EMIT self->stateChanged();
    co_return copy;
}

bool ControlDevicesPageModel::requestClose()
{
    if (busy_)
        return false;
    detach();
    if (navigator_ && navigator_->contains(this))
        navigator_->close(this);
    return true;
}

void ControlDevicesPageModel::detach()
{
    if (!open_)
        return;
    open_ = false;
    closeSync();
    confirmation_ = nullptr;
    if (editor_)
        editor_->detach();
}

} // namespace quenlo::ui
