#include "ui/help/desktop_download_card_model.h"

#include "help/desktop_downloads.h"

namespace quenlo::ui {

DesktopDownloadCardModel::DesktopDownloadCardModel(DownloadSite site, BeforeDownloads beforeDownloads, QString title,
                                                   QObject* parent)
    : QObject(parent), site_(std::move(site)), beforeDownloads_(std::move(beforeDownloads)), title_(std::move(title))
{
}

void DesktopDownloadCardModel::setOpening(bool opening)
{
    if (opening_ == opening)
        return;
    opening_ = opening;
    Q_EMIT openingChanged();
}

void DesktopDownloadCardModel::setMessage(QString text, QVariantMap values)
{
    message_ = std::move(text);
    messageValues_ = std::move(values);
    Q_EMIT messageChanged();
}

void DesktopDownloadCardModel::copy()
{
    if (!hasSite())
        return; // nothing to copy without a configured site
    const QVariantMap values{{QStringLiteral("host"), host()}};
    try {
        site_.clipboard->setText(address());
    } catch (const std::exception&) {
        // An earlier message is replaced only by a failure, never cleared by a copy.
        setMessage(QStringLiteral("Bağlantı kopyalanamadı. Bilgisayarınızda {host} adresini açın."), values);
        return;
    }
    Q_EMIT notice(QStringLiteral("{host} bağlantısı kopyalandı."), values);
}

void DesktopDownloadCardModel::open()
{
    auto running = openTask(); // QCoro lets a dropped task finish; it holds a guarded pointer
    (void)running;
}

QCoro::Task<void> DesktopDownloadCardModel::openTask()
{
    return runOpen(QPointer<DesktopDownloadCardModel>(this));
}

QCoro::Task<void> DesktopDownloadCardModel::runOpen(QPointer<DesktopDownloadCardModel> self)
{
    if (!self || self->opening_ || !self->hasSite())
        co_return;
    self->setOpening(true);
    self->setMessage({});
    const BeforeDownloads guard = self->beforeDownloads_;
    const DownloadSite site = self->site_;
    try {
        if (guard) {
            auto guardTask = guard();
            const bool allowed = co_await std::move(guardTask);
            if (!self)
                co_return;
            if (!allowed) {
                self->setOpening(false);
                co_return;
            }
        }
        if (!site.messenger)
            throw QuenloError("downloads_channel_missing");
        help::DesktopDownloads downloads(*site.messenger);
        auto openTask = downloads.open();
        const bool opened = co_await std::move(openTask);
        if (!self)
            co_return;
        if (!opened)
            self->setMessage(
                QStringLiteral("Tarayıcı açılamadı. Bağlantıyı kopyalayıp bilgisayarınızda açabilirsiniz."));
    } catch (const std::exception&) {
        if (self)
            self->setMessage(QStringLiteral("Site açılamadı. Bağlantıyı kopyalayabilirsiniz."));
    }
    if (self)
        self->setOpening(false);
}

namespace {

struct Topic {
    const char* title;
    const char* body;
};

constexpr Topic kTopics[] = {
    {"İlk bağlantı",
     "Windows uygulamasında aynı hesapla giriş yapıp Telefon bağlantısını aç düğmesine basın. Telefonda QR kodunu "
     "okutun, bilgisayardaki isteğe izin verin ve telefonda kontrolü etkinleştirin."},
    {"Farklı internet ağları",
     "Bilgisayarda aktarım QR kodu oluşturup telefonda bu kodu okutun. İki cihazın da internete erişmesi gerekir. "
     "Yerel ağ QR kodu farklı ağdan erişim sağlamaz."},
    {"Bluetooth bağlantısı",
     "Önce telefon ve bilgisayarı sistem Bluetooth ayarlarında eşleştirin. Sonra bilgisayardaki Bluetooth QR kodunu "
     "okutun. Bu bağlantı deneysel olup cihaz kabulü bekler."},
    {"Gamepad ve misafir oyuncular",
     "Windows kurulum paketiyle ücretsiz vJoy sürücüsünü kurun ve gamepad çıkışını açın. Oyun uyumluluğu ayrıca "
     "doğrulanmalıdır. Farklı hesaplı misafirler bilgisayarda ayrıca onaylanır; yalnız gamepad kullanabilirler."},
    {"Sensörle fare kullanımı",
     "Telefonu düz masaya ekranı yukarı bakacak şekilde koyup kalibre edin. Kontrolü ayrıca etkinleştirin. Hareket "
     "doğruluğu cihaz kabulü bekler; dokunmatik fare alanını da kullanabilirsiniz."},
    {"Uzak masaüstü kullanımı",
     "Aynı Wi-Fi üzerinden bilgisayara bağlanıp telefonda Uzak masaüstü sekmesini açın. Windows’ta bağlı telefon için "
     "Ekranı bu telefonla paylaş seçeneğini kullanın ve ekranı seçerek paylaşımı onaylayın. Görüntü için verilen izin "
     "fare ve klavye yetkisi vermez; Windows’ta ayrıca kontrol izni verip telefonda kontrolü etkinleştirin. Görüntü "
     "gelmezse kontrol göndermeyin; paylaşımı durdurup yeniden deneyin. Gerçek cihaz kabulü sürmektedir."},
    {"Dosya transferi kullanımı",
     "Telefon ve bilgisayarı aynı Wi-Fi ağına bağlayın. Telefonda Dosya transferi sekmesinden Dosya seç ve gönder "
     "düğmesini, Windows’ta bağlı telefon kartından Telefona dosya gönder seçeneğini kullanın. Alıcı dosya adını ve "
     "boyutunu kontrol edip kayıt yerini seçerek onaylar. Reddetme veya iptal işlemi aktarımı durdurur. Dosya içeriği "
     "doğrudan iki cihaz arasında gider; farklı ağ, Bluetooth veya sunucu aktarımına geçilmez."},
    {"Güven ve kullanım verileri",
     "Bağlantı kontrolü kendiliğinden etkinleştirmez. Çevrimdışı kullanım için iki cihazda da önceden verilmiş geçerli "
     "güven gerekir. İstatistikler yalnız sayaç ve süre özetleridir; yazılan metinler, tuş adları ve hareket geçmişi "
     "saklanmaz."},
};

} // namespace

HelpPageModel::HelpPageModel(DownloadSite site, BeforeDownloads beforeDownloads, QObject* parent)
    : QObject(parent),
      card_(new DesktopDownloadCardModel(std::move(site), std::move(beforeDownloads),
                                         QStringLiteral("Kurulum ve güncellemeler"), this))
{
}

QVariantList HelpPageModel::topics()
{
    QVariantList list;
    for (const auto& topic : kTopics)
        list.append(QVariantMap{{QStringLiteral("title"), QString::fromUtf8(topic.title)},
                                {QStringLiteral("body"), QString::fromUtf8(topic.body)}});
    return list;
}

} // namespace quenlo::ui
