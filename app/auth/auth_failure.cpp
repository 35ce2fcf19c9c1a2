#include "auth/auth_failure.h"

#include <string_view>

namespace quenlo::auth {

namespace {

struct Entry {
    std::string_view code;
    std::string_view turkish;
    std::string_view english;
};

constexpr Entry kTable[] = {
    {"cloud_cleanup_failed",
     "Bulut kayıtları temizlenemedi; hesabınız silinmedi. Bağlantınızı kontrol edip silmeyi yeniden deneyin. "
     "Başlamış silme işlemi nedeniyle bulut eşitlemesi durdurulmuş olabilir.",
     "Cloud records could not be cleared; your account was not deleted. Check your connection and retry deletion. "
     "Cloud sync may have stopped because deletion had already started."},
    {"EMAIL_EXISTS", "Bu e-posta ile bir hesap zaten var. Giriş yapmayı deneyin.",
     "An account already exists with this email. Try signing in."},
    {"WEAK_PASSWORD", "Şifre en az 12 karakter olmalı.", "Your password must have at least 12 characters."},
    {"weak_password", "Şifre en az 12 karakter olmalı.", "Your password must have at least 12 characters."},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "Çok fazla deneme yapıldı. Bir süre sonra yeniden deneyin.",
     "Too many attempts. Please try again later."},
    {"network_error", "Hesap servisine ulaşılamadı. Bağlantınızı kontrol edin.",
     "Could not reach the account service. Check your connection."},
    {"INVALID_EMAIL", "Geçerli bir e-posta adresi girin.", "Enter a valid email address."},
    {"saved_session_invalid", "Kayıtlı oturum sona erdi. Yeniden giriş yapın.",
     "Your saved session expired. Sign in again."},
    {"offline_unavailable",
     "Çevrimdışı hesap kaydı kullanılamıyor. İnternete bağlanıp yeniden giriş yapın.",
     "The offline account record is unavailable. Connect to the internet and sign in again."},
    {"remember_unavailable",
     "Güvenli oturum kaydı yapılamadı. Beni hatırla seçeneğini kapatıp yeniden deneyin.",
     "Could not save the secure session. Turn off Remember me and try again."},
    {"OPERATION_NOT_ALLOWED", "Bu giriş yöntemi henüz etkinleştirilmedi.",
     "This sign-in method has not been enabled yet."},
    {"account_linking_required", "Bu e-posta adresi için daha önce kullandığınız giriş yöntemiyle devam edin.",
     "Continue with the sign-in method you previously used for this email address."},
    {"link_not_available", "Google bağlama için doğrulanmış e-posta/şifre hesabınızla giriş yapın.",
     "Sign in with your verified email/password account to link Google."},
    {"link_conflict", "Bu Google hesabı başka bir Quenlo hesabına bağlı. Hesaplar birleştirilmedi.",
     "This Google account is linked to another Quenlo account. Accounts were not merged."},
    {"link_email_mismatch",
     "Google hesabının e-postası mevcut Quenlo hesabınızla aynı olmalı. Bağlama isteği gönderilmedi.",
     "The Google account email must match your current Quenlo account. No link request was sent."},
    {"password_reset_unavailable", "Şifre yenilemek için çevrimiçi e-posta/şifre hesabınızla giriş yapın.",
     "Sign in with your online email/password account to reset your password."},
    {"account_details_changed", "Hesap bilgileriniz değişti. Ayarları yeniden açıp işlemi tekrarlayın.",
     "Your account details changed. Reopen Settings and try again."},
    {"link_confirmation_unknown",
     "Bağlama sonucu doğrulanamadı. Mevcut hesabınızla yeniden giriş yaparak giriş yöntemlerini kontrol edin.",
     "The link result could not be confirmed. Sign in with your existing account to check your sign-in methods."},
    {"mfa_required", "Bu hesap ek doğrulama istiyor; mevcut giriş yönteminizi kullanın.",
     "This account requires additional verification; use your existing sign-in method."},
    {"auth_cancelled", "Hesap seçimi iptal edildi.", "Account selection cancelled."},
    {"google_unavailable", "Google hesap seçimi tamamlanamadı. Yeniden deneyin.",
     "Could not complete Google account selection. Please try again."},
    {"google_timeout", "Google hesap seçimi zaman aşımına uğradı. Yeniden deneyin.",
     "Google account selection timed out. Please try again."},
};

constexpr Entry kOther = {"", "İşlem tamamlanamadı. Bilgilerinizi kontrol edip yeniden deneyin.",
                          "Could not complete the operation. Check your details and try again."};

const Entry& entryFor(const std::string& code)
{
    for (const auto& entry : kTable)
        if (entry.code == code) // exact: case matters
            return entry;
    return kOther;
}

} // namespace

std::string authFailureMessage(const std::string& code)
{
    return std::string(entryFor(code).turkish);
}

std::string authFailureEnglishMessage(const std::string& code)
{
    return std::string(entryFor(code).english);
}

std::string AuthFailure::message() const
{
    return authFailureMessage(code());
}

std::string AuthFailure::englishMessage() const
{
    return authFailureEnglishMessage(code());
}

} // namespace quenlo::auth
