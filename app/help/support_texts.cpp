#include "help/support_texts.h"

namespace quenlo::help {

using lan::ConnectionEvent;

std::string_view nextStepTextFor(std::optional<ConnectionEvent> event)
{
    constexpr std::string_view kDefault = "Aynı ağda yerel QR, farklı internet ağlarında aktarım QR kodu kullanın. "
                                          "Yerel IP adresine başka bir ağdan doğrudan erişilemez.";
    if (!event)
        return kDefault;
    switch (*event) {
    case ConnectionEvent::protocolMismatch:
        return "Telefon ve bilgisayarın bağlantı protokolleri uyumsuz. İki uygulamayı birlikte güncelleyin.";
    case ConnectionEvent::accountMismatch:
    case ConnectionEvent::emailUnverified:
    case ConnectionEvent::accountLookupFailed:
        return "İki cihazda aynı doğrulanmış hesapla giriş yapın. Farklı hesap yalnız bilgisayarda açılmış gamepad "
               "misafiri izniyle kullanılabilir.";
    case ConnectionEvent::invalidInvite:
        return "Kod kullanılmış veya süresi dolmuş olabilir. Bilgisayarda yeni QR oluşturun; telefonda tekrar okutun.";
    case ConnectionEvent::hostRejected:
    case ConnectionEvent::approvalTimedOut:
    case ConnectionEvent::awaitingApproval:
        return "Bilgisayardaki bağlantı isteğini kontrol edin. Başka bir ayar veya onay ekranı açıksa tamamlayıp "
               "yeniden deneyin.";
    case ConnectionEvent::tlsFailed:
        return "Bilgisayarın güncel QR koduyla sertifika parmak izini doğrulayın. Beklenmeyen kimlik değişiminde eski "
               "kayda otomatik güvenmeyin.";
    case ConnectionEvent::gamepadUnavailable:
        return "Windows gamepad bileşenini kurulum üzerinden hazırlayın. Fare ve klavye için gamepad çıkışını "
               "kapatabilirsiniz.";
    case ConnectionEvent::paired:
        return "Bağlantı kuruldu. Kontrol telefonda ayrıca etkinleştirilir.";
    default:
        return kDefault;
    }
}

std::string_view nextStepText(const lan::ConnectionDiagnostics& diagnostics)
{
    if (const auto failure = diagnostics.lastFailure())
        return nextStepTextFor(failure);
    return nextStepTextFor(diagnostics.lastEvent());
}

std::string_view remoteConnectionHelp(std::optional<remote::RemotePeerError> error)
{
    using remote::RemotePeerError;
    if (!error)
        return "Görüntü paylaşımı durdu. Telefonda Uzak masaüstü sekmesini açık tutup Windows’tan yeniden paylaşın.";
    switch (*error) {
    case RemotePeerError::timeout:
        return "Görüntü bağlantısı zaman aşımına uğradı (RD-TIMEOUT). İki cihazı aynı Wi-Fi ağına bağlayın; telefonda "
               "Uzak masaüstü sekmesini açık tutup Windows’tan ekranı yeniden paylaşın.";
    case RemotePeerError::transport:
        return "Görüntü bağlantısı kesildi (RD-TRANSPORT). Wi-Fi bağlantısını kontrol edip Windows’tan yeniden paylaşın.";
    case RemotePeerError::native:
        return "Görüntü bileşeni başlatılamadı veya çalışmayı durdurdu (RD-NATIVE). İki uygulamayı yeniden açıp ekran "
               "paylaşımını tekrar deneyin.";
    case RemotePeerError::protocol:
        return "Görüntü oturumu doğrulanamadı (RD-PROTOCOL). İki cihazda aynı güncel sürümü kullanıp yeniden paylaşın.";
    case RemotePeerError::stream:
        return "Seçilen ekranın görüntüsü alınamadı (RD-STREAM). Windows’tan ekranı yeniden seçin.";
    case RemotePeerError::permission:
        return "Ekran paylaşımı için onay gerekiyor (RD-PERMISSION). Windows’tan ekranı seçerek paylaşımı onaylayın.";
    case RemotePeerError::cleanup:
        return "Önceki görüntü oturumu kapatılamadı (RD-CLEANUP). Durdurmayı tekrar deneyin.";
    }
    return "Görüntü paylaşımı durdu. Telefonda Uzak masaüstü sekmesini açık tutup Windows’tan yeniden paylaşın.";
}

std::string_view releaseStatusText(ReleaseCheckState state)
{
    switch (state) {
    case ReleaseCheckState::idle:
        return "Güncelleme bilgisi yalnız siz denetlediğinizde alınır.";
    case ReleaseCheckState::checking:
        return "Yayınlanan sürüm bilgisi denetleniyor…";
    case ReleaseCheckState::unpublished:
        return "Henüz yayımlanmış sürüm bilgisi yok. İndirme dosyası hazır gösterilmez.";
    case ReleaseCheckState::current:
        return "Bu sürüm için daha yeni bir yayın bulunamadı.";
    case ReleaseCheckState::available:
        return "Daha yeni bir ortak telefon ve bilgisayar sürümü var.";
    case ReleaseCheckState::localSource:
        return "Yerel geliştirme sürümü otomatik karşılaştırılamıyor.";
    case ReleaseCheckState::protocolUpdate:
        return "Yeni yayın daha yeni bağlantı protokolü kullanıyor. Telefon ve bilgisayarı birlikte güncelleyin.";
    case ReleaseCheckState::failed:
        return "Güncelleme bilgisi doğrulanamadı. İnternetinizi kontrol edip yeniden deneyin; önceki bilgi güncel "
               "sayılmaz.";
    }
    return "";
}

std::string_view releaseNoSiteText()
{
    return "İndirme sitesi ayarlanmamış; sürüm bilgisi denetlenemez.";
}

std::string_view releaseArtifactLabel(ReleaseArtifactKind kind)
{
    switch (kind) {
    case ReleaseArtifactKind::windowsX64Setup:
        return "Windows 64 bit kurulum";
    case ReleaseArtifactKind::windowsX64Portable:
        return "Windows 64 bit taşınabilir ZIP";
    case ReleaseArtifactKind::androidArm64:
        return "Android ARM64 APK";
    }
    return "";
}

std::string releaseSizeText(std::int64_t bytes)
{
    if (bytes < 0)
        bytes = 0;
    // Tenths of a megabyte, half a tenth (50,000 bytes) and above rounding up.
    const std::int64_t tenths = (bytes + 50000) / 100000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string downloadPageAddress(const std::optional<std::string>& downloadHost)
{
    if (!downloadHost || !isPlainHostName(*downloadHost))
        return {};
    return "https://" + *downloadHost + "/#indir";
}

} // namespace quenlo::help
