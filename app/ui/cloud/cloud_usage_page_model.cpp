#include "ui/cloud/cloud_usage_page_model.h"

#include "ui/common/page_navigator.h"

#include <QVariantMap>

#include <algorithm>
#include <stdexcept>

namespace quenlo::ui {

namespace {

QString usageFailureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const cloud::CloudFailure& failure) {
        switch (failure.failureCode()) {
        case cloud::CloudFailureCode::network:
            return QStringLiteral("İnternete ulaşılamadı. Yerel sayımlarınız korunuyor.");
        case cloud::CloudFailureCode::authentication:
            return QStringLiteral("Oturum doğrulanamadı. Yeniden giriş yapın.");
        case cloud::CloudFailureCode::denied:
            return QStringLiteral("Erişim izni yok. Hesap silme başlatıldıysa Ayarlar’dan tamamlayın.");
        case cloud::CloudFailureCode::quota:
            return QStringLiteral("Bulut kullanım sınırına ulaşıldı. Daha sonra yeniden deneyin.");
        case cloud::CloudFailureCode::conflict:
            return QStringLiteral("Kayıt değişmiş veya bu cihazda daha eski bir sayım var. Özeti yenileyin; "
                                  "gerekiyorsa hesap sayımlarını sıfırlayın.");
        case cloud::CloudFailureCode::invalidData:
            return QStringLiteral("İstatistik kaydı okunamadı; üzerine yazılmadı.");
        case cloud::CloudFailureCode::closed:
            return QStringLiteral("İşlem durduruldu.");
        }
    } catch (...) {
    }
    return QStringLiteral("İşlem tamamlanamadı. Sayımları kontrol edip yeniden deneyin.");
}

// Plain decimal, never the locale's grouping.
QString number(std::int64_t value)
{
    return QString::number(value);
}

QVariantMap row(const char* label, QString value)
{
    return QVariantMap{{"label", QString::fromUtf8(label)}, {"value", std::move(value)}};
}

} // namespace

QString usageDurationText(std::int64_t millis, bool english)
{
    const std::int64_t seconds = std::max<std::int64_t>(millis, 0) / 1000;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds / 60) % 60;
    const std::int64_t rest = seconds % 60;
    if (english)
        return QStringLiteral("%1 h %2 min %3 s").arg(number(hours), number(minutes), number(rest));
    return QStringLiteral("%1 sa %2 dk %3 sn").arg(number(hours), number(minutes), number(rest));
}

CloudUsagePageModel::CloudUsagePageModel(std::shared_ptr<cloud::FirestoreStore> store, PageNavigator* navigator,
                                         std::function<QDate()> today, QObject* parent)
    : QObject(parent), store_(std::move(store)), navigator_(navigator), today_(std::move(today))
{
    if (!store_)
        throw std::invalid_argument("usage page without a store");
    if (!today_)
        today_ = [] { return QDate::currentDate(); };
    // The first summary loads without a press.
    refresh();
}

CloudUsagePageModel::~CloudUsagePageModel()
{
    close();
}

void CloudUsagePageModel::setEnglish(bool english)
{
    if (english_ == english)
        return;
    english_ = english;
    Q_EMIT stateChanged();
}

void CloudUsagePageModel::setPeriod(int period)
{
    // Only a redraw: allowed while busy, never reads the cloud.
    if (period < Total || period > Week || period == period_)
        return;
    period_ = period;
    Q_EMIT stateChanged();
}

QVariantList CloudUsagePageModel::counts() const
{
    if (!result_)
        return {};
    const QDate date = today_();
    const auto which = period_ == Today ? cloud::UsagePeriod::today
        : period_ == Week               ? cloud::UsagePeriod::week
                                        : cloud::UsagePeriod::total;
    const cloud::UsageCounts c = result_->stats.period(which, {date.year(), date.month(), date.day()});
    return {row("Fare tıklaması", number(c.mouse)), row("Klavye tuşu", number(c.keyboard)),
            row("Fare süresi", usageDurationText(c.mouseMs, english_)),
            row("Klavye süresi", usageDurationText(c.keyboardMs, english_)),
            row("Gamepad süresi", usageDurationText(c.gamepadMs, english_))};
}

QVariantList CloudUsagePageModel::buttons() const
{
    if (!result_)
        return {};
    const cloud::MouseButtonCounts& b = result_->stats.buttons;
    return {row("Sol", number(b["left"])), row("Sağ", number(b["right"])), row("Orta", number(b["middle"])),
            row("Geri", number(b["back"])), row("İleri", number(b["forward"]))};
}

QString CloudUsagePageModel::unclassified() const
{
    if (!result_ || result_->stats.unclassifiedMouse() <= 0)
        return {};
    return number(result_->stats.unclassifiedMouse());
}

QString CloudUsagePageModel::gamepadStarts() const
{
    return result_ ? number(result_->stats.gamepadStarts) : QString();
}

void CloudUsagePageModel::refresh()
{
    start([](cloud::FirestoreStore& store) { return cloud::readCloudUsage(store); });
}

void CloudUsagePageModel::reset()
{
    if (!open_ || busy_ || resetDialogOpen_)
        return;
    resetDialogOpen_ = true;
    Q_EMIT stateChanged();
}

void CloudUsagePageModel::answerReset(bool yes)
{
    if (!resetDialogOpen_)
        return;
    resetDialogOpen_ = false;
    Q_EMIT stateChanged();
    if (yes && open_)
        start([](cloud::FirestoreStore& store) { return cloud::resetCloudUsage(store); });
}

void CloudUsagePageModel::start(Action action)
{
    if (!open_ || busy_)
        return;
    busy_ = true;
    message_.clear();
    Q_EMIT stateChanged();
    auto running = run(QPointer<CloudUsagePageModel>(this), std::move(action));
    (void)running;
}

QCoro::Task<void> CloudUsagePageModel::run(QPointer<CloudUsagePageModel> self, Action action)
{
    // The store stays alive for the whole request, whatever happens to the screen meanwhile.
    std::shared_ptr<cloud::FirestoreStore> store = self->store_;
    std::optional<cloud::CloudUsageResult> result;
    std::exception_ptr error;
    try {
        auto acting = action(*store);
        result.emplace(co_await std::move(acting));
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !self->open_)
        co_return;
    // A failure keeps the previous summary on screen.
    if (result)
        self->result_ = std::move(result);
    else
        self->message_ = usageFailureText(error);
    self->busy_ = false;
    Q_EMIT self->stateChanged();
    Q_EMIT self->scrollToTop();
}

void CloudUsagePageModel::close()
{
    if (!open_)
        return;
    open_ = false;
    resetDialogOpen_ = false;
    // Cancels a read or reset under way; its outcome is dropped.
    if (store_)
        store_->close();
}

bool CloudUsagePageModel::requestClose()
{
    close();
    Q_EMIT stateChanged();
    if (navigator_)
        navigator_->close(this);
    return true;
}

} // namespace quenlo::ui
