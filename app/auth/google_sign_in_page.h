#pragma once
// The one-time sign-in page served on the loopback interface and the fixed headers of every
// answer of that server. The page loads Google Identity Services' sign-in button and posts the
// chosen account's ID token back; its inline script and style run only under the attempt's nonce.
#include "auth/loopback_http_server.h"

#include <string>
#include <string_view>
#include <vector>

namespace quenlo::auth {

// Page texts (Turkish, shown as they stand).
namespace page_text {
inline constexpr std::string_view kTitle = "Quenlo • Google girişi";
inline constexpr std::string_view kIntro = "Google hesabınızı seçin. İşlem bitince uygulamaya dönebilirsiniz.";
inline constexpr std::string_view kPreparing = "Google giriş servisi hazırlanıyor…";
inline constexpr std::string_view kCancelButton = "Vazgeç";
inline constexpr std::string_view kCancelled = "İptal edildi. Uygulamaya dönebilirsiniz.";
inline constexpr std::string_view kChosen = "Google hesabı seçildi. Quenlo uygulamasına dönün.";
inline constexpr std::string_view kFailed = "Giriş tamamlanamadı. Uygulamadan yeniden deneyin.";
inline constexpr std::string_view kReady = "Devam etmek için Google hesabınızı seçin.";
inline constexpr std::string_view kUnreachable = "Google giriş servisine ulaşılamadı.";
inline constexpr std::string_view kScriptFailed = "Google giriş servisine ulaşılamadı. Uygulamadan yeniden deneyin.";
} // namespace page_text

// Answers of the loopback server (plain text bodies).
namespace answer_text {
inline constexpr std::string_view kClosed = "Oturum kapalı.";
inline constexpr std::string_view kRefused = "İstek reddedildi.";
inline constexpr std::string_view kNotFound = "Bulunamadı.";
inline constexpr std::string_view kTooLarge = "İstek büyük.";
inline constexpr std::string_view kInvalid = "Geçersiz istek.";
inline constexpr std::string_view kCancelled = "İptal edildi.";
inline constexpr std::string_view kCompleted = "Tamamlandı.";
inline constexpr std::string_view kIncomplete = "İstek tamamlanamadı.";
} // namespace answer_text

struct SignInPageSettings {
    std::string clientId;
    std::string identityServicesBase; // an HTTPS origin, e.g. https://host (no trailing path)
    std::string basePath;             // "/" + flow token
    std::string flowToken;
    std::string nonce;
};

// The identity-services addresses the page uses.
std::string identityScriptAddress(std::string_view base);
std::string identityStyleAddress(std::string_view base);
std::string identityFramesAddress(std::string_view base);

std::string signInPageHtml(const SignInPageSettings& settings);
std::string signInPagePolicy(std::string_view nonce, std::string_view identityServicesBase);

// Headers of the page answer and of every other (plain-text) answer.
std::vector<HttpHeader> pageAnswerHeaders(std::string_view nonce, std::string_view identityServicesBase);
std::vector<HttpHeader> textAnswerHeaders();

// A JSON text that is safe inside an HTML script element.
std::string scriptJsonString(std::string_view text);

} // namespace quenlo::auth
