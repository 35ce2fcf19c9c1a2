#include "auth/google_sign_in_page.h"

#include "core/json.h"

namespace quenlo::auth {

namespace {

std::string trimmedBase(std::string_view base)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base);
}

std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

constexpr std::string_view kStyle = R"(
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #0f1115; color: #e8eaed; font-family: "Segoe UI", Roboto, Arial, sans-serif; }
main { width: min(420px, calc(100vw - 32px)); padding: 32px 28px; border-radius: 16px;
  background: #1b1e24; box-shadow: 0 12px 40px rgba(0, 0, 0, 0.45); text-align: center; }
h1 { margin: 0 0 12px; font-size: 28px; font-weight: 600; }
p { margin: 0 0 16px; line-height: 1.5; color: #c4c7cc; }
#status { min-height: 1.5em; color: #e8eaed; }
#google-button { display: flex; justify-content: center; min-height: 44px; margin: 8px 0 20px; }
button { padding: 10px 22px; border-radius: 20px; border: 1px solid #5f6368; background: transparent;
  color: #e8eaed; font-size: 15px; cursor: pointer; }
button:disabled { opacity: 0.5; cursor: default; }
)";

} // namespace

std::string identityScriptAddress(std::string_view base)
{
    return trimmedBase(base) + "/gsi/client";
}

std::string identityStyleAddress(std::string_view base)
{
    return trimmedBase(base) + "/gsi/style";
}

std::string identityFramesAddress(std::string_view base)
{
    return trimmedBase(base) + "/gsi/";
}

std::string scriptJsonString(std::string_view text)
{
    std::string json = dumpJson(Json(std::string(text)));
    // Nothing in the text can end the script element or start markup inside it.
    replaceAll(json, "<", "\\u003c");
    replaceAll(json, ">", "\\u003e");
    replaceAll(json, "&", "\\u0026");
    replaceAll(json, "\xE2\x80\xA8", "\\u2028");
    replaceAll(json, "\xE2\x80\xA9", "\\u2029");
    return json;
}

std::string signInPagePolicy(std::string_view nonce, std::string_view identityServicesBase)
{
    const std::string nonceSource = "'nonce-" + std::string(nonce) + "'";
    std::string policy;
    policy += "default-src 'none'";
    policy += "; script-src " + nonceSource + " " + identityScriptAddress(identityServicesBase);
    policy += "; style-src " + nonceSource + " " + identityStyleAddress(identityServicesBase);
    policy += "; connect-src 'self' " + identityFramesAddress(identityServicesBase);
    policy += "; frame-src " + identityFramesAddress(identityServicesBase);
    policy += "; img-src data:";
    policy += "; base-uri 'none'";
    policy += "; form-action 'none'";
    policy += "; frame-ancestors 'none'";
    return policy;
}

std::string signInPageHtml(const SignInPageSettings& s)
{
    const std::string nonceAttribute = htmlEscape(s.nonce);
    std::string html;
    html += "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + htmlEscape(page_text::kTitle) + "</title>\n";
    html += "<style nonce=\"" + nonceAttribute + "\">" + std::string(kStyle) + "</style>\n";
    html += "</head>\n<body>\n<main>\n";
    html += "<h1>Quenlo</h1>\n";
    html += "<p>" + htmlEscape(page_text::kIntro) + "</p>\n";
    html += "<p id=\"status\" role=\"status\" aria-live=\"polite\">" + htmlEscape(page_text::kPreparing) + "</p>\n";
    html += "<div id=\"google-button\"></div>\n";
    html += "<button id=\"cancel\" type=\"button\">" + htmlEscape(page_text::kCancelButton) + "</button>\n";
    html += "</main>\n";
    html += "<script nonce=\"" + nonceAttribute + "\">\n";
    html += "(function () {\n\"use strict\";\n";
    html += "const CLIENT_ID = " + scriptJsonString(s.clientId) + ";\n";
    html += "const BASE_PATH = " + scriptJsonString(s.basePath) + ";\n";
    html += "const FLOW_TOKEN = " + scriptJsonString(s.flowToken) + ";\n";
    html += "const NONCE = " + scriptJsonString(s.nonce) + ";\n";
    std::string script = R"(const statusLine = document.getElementById("status");
const cancelButton = document.getElementById("cancel");
let finished = false;
function setStatus(text) { statusLine.textContent = text; }
function identity() {
  return window.google && window.google.accounts && window.google.accounts.id ? window.google.accounts.id : null;
}
function stopAutoSelect() {
  try { const id = identity(); if (id) { id.disableAutoSelect(); } } catch (e) { }
}
async function send(path, data) {
  const response = await fetch(BASE_PATH + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quenlo-Flow": FLOW_TOKEN },
    body: JSON.stringify(data),
    cache: "no-store",
    credentials: "omit"
  });
  if (!response.ok) { throw new Error("failed"); }
}
cancelButton.addEventListener("click", async function () {
  if (finished) { return; }
  finished = true;
  cancelButton.disabled = true;
  stopAutoSelect();
  try { await send("/cancel", {}); } catch (e) { }
  setStatus(@CANCELLED@);
});
async function onCredential(response) {
  if (finished) { return; }
  try {
    await send("/complete", { idToken: String(response && response.credential) });
    finished = true;
    cancelButton.disabled = true;
    setStatus(@CHOSEN@);
  } catch (e) {
    setStatus(@FAILED@);
  } finally {
    stopAutoSelect();
  }
}
function start() {
  if (finished) { return; }
  try {
    const id = identity();
    id.initialize({
      client_id: CLIENT_ID,
      nonce: NONCE,
      callback: onCredential,
      auto_select: false,
      button_auto_select: false,
      ux_mode: "popup"
    });
    id.renderButton(document.getElementById("google-button"), {
      type: "standard", theme: "outline", size: "large", text: "continue_with", locale: "tr"
    });
    setStatus(@READY@);
  } catch (e) {
    setStatus(@UNREACHABLE@);
  }
}
const loader = document.createElement("script");
loader.src = @SCRIPT@;
loader.async = true;
loader.nonce = NONCE;
loader.addEventListener("load", start);
loader.addEventListener("error", function () { setStatus(@SCRIPT_FAILED@); });
document.head.appendChild(loader);
})();
)";
    replaceAll(script, "@CANCELLED@", scriptJsonString(page_text::kCancelled));
    replaceAll(script, "@CHOSEN@", scriptJsonString(page_text::kChosen));
    replaceAll(script, "@FAILED@", scriptJsonString(page_text::kFailed));
    replaceAll(script, "@READY@", scriptJsonString(page_text::kReady));
    replaceAll(script, "@UNREACHABLE@", scriptJsonString(page_text::kUnreachable));
    replaceAll(script, "@SCRIPT_FAILED@", scriptJsonString(page_text::kScriptFailed));
    replaceAll(script, "@SCRIPT@", scriptJsonString(identityScriptAddress(s.identityServicesBase)));
    html += script;
    html += "</script>\n</body>\n</html>\n";
    return html;
}

std::vector<HttpHeader> pageAnswerHeaders(std::string_view nonce, std::string_view identityServicesBase)
{
    return {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer-when-downgrade"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cross-Origin-Opener-Policy", "same-origin-allow-popups"},
        {"Content-Security-Policy", signInPagePolicy(nonce, identityServicesBase)},
    };
}

std::vector<HttpHeader> textAnswerHeaders()
{
    return {
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cross-Origin-Opener-Policy", "same-origin-allow-popups"},
    };
}

} // namespace quenlo::auth
