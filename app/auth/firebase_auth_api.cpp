#include "auth/firebase_auth_api.h"

#include "core/crypto.h"
#include "core/form_encoding.h"
#include "core/http_client.h"
#include "core/shared_result.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <QString>
#include <iterator>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

namespace quenlo::auth {

namespace {

constexpr std::size_t kMaxUidLength = 128;
constexpr std::size_t kMaxProviderIdLength = 128;
constexpr std::size_t kMaxProviderEntries = 16;
constexpr std::size_t kMaxFederatedTokenLength = 16384;
constexpr std::size_t kMaxClaimsEmailLength = 254;
constexpr const char* kRequestUri = "http://localhost";

[[noreturn]] void invalidResponse()
{
    throw AuthFailure("invalid_response");
}

// A text member of 1 to max characters (UTF-16 code units), or nothing.
std::optional<std::string> boundedText(const Json& object, const char* key, std::size_t max)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    std::string text = it->get<std::string>();
    const std::size_t length = utf16Length(text);
    if (length == 0 || length > max)
        return std::nullopt;
    return text;
}

bool isTrue(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool presentNotNull(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

std::optional<std::string> textMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string trimmedEmail(const std::string& email)
{
    return QString::fromUtf8(email.data(), static_cast<qsizetype>(email.size())).trimmed().toStdString();
}

std::string lowerCase(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// Same uid, same e-mail ignoring case, and verified.
bool sameAccount(const AccountSession& candidate, const AccountSession& reference)
{
    return candidate.uid() == reference.uid() && lowerCase(candidate.email()) == lowerCase(reference.email())
        && candidate.verified();
}

// The e-mail claims of a Google ID token (its second part), checked against the account's e-mail.
bool claimsMatch(const std::string& idToken, const std::string& accountEmail)
{
    const auto first = idToken.find('.');
    const auto second = idToken.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return false;
    auto bytes = base64UrlDecode(std::string_view(idToken).substr(first + 1, second - first - 1));
    if (!bytes)
        return false;
    try {
        Json claims = parseJsonStrict(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
        if (!claims.is_object())
            return false;
        auto email = textMember(claims, "email");
        if (!email || utf16Length(*email) > kMaxClaimsEmailLength || !isTrue(claims, "email_verified"))
            return false;
        return lowerCase(*email) == lowerCase(accountEmail);
    } catch (const std::exception&) {
        return false;
    }
}

// Settles with the provider's credential, its failure, or "google_timeout" when the bound passes
// first. A provider still running after the bound is left to finish on its own; its result is
// dropped.
QCoro::Task<FederatedCredential> boundedCredential(Clock& clock, CredentialProvider provider, std::int64_t limit)
{
    struct Race {
        SharedResult<FederatedCredential> result;
        TimerHandle timer;
    };
    auto race = std::make_shared<Race>();
    std::weak_ptr<Race> weak = race;
    race->timer = clock.schedule(limit, [weak]() {
        if (auto r = weak.lock())
            r->result.reject(std::make_exception_ptr(AuthFailure("google_timeout")));
    });
    auto run = [](CredentialProvider provider, std::shared_ptr<Race> race) -> QCoro::Task<void> {
        try {
            auto pending = provider();
            auto credential = co_await std::move(pending);
            race->result.resolve(std::move(credential));
        } catch (...) {
            race->result.reject(std::current_exception());
        }
    };
    auto detached = run(std::move(provider), race);
    (void)detached;
    auto result = race->result;
    try {
        auto waitTask = result.wait();
        auto credential = co_await std::move(waitTask);
        race->timer.cancel();
        co_return credential;
    } catch (...) {
        race->timer.cancel();
        throw;
    }
}

} // namespace

AccountSession sessionFromLookup(const Json& answer, const std::string& idToken)
{
    auto users = answer.find("users");
    if (users == answer.end() || !users->is_array() || users->size() != 1 || !(*users)[0].is_object())
        invalidResponse();
    const Json& user = (*users)[0];
    if (isTrue(user, "disabled"))
        throw AuthFailure("USER_DISABLED");
    std::vector<std::string> providers;
    if (presentNotNull(user, "providerUserInfo")) {
        const Json& list = user["providerUserInfo"];
        if (!list.is_array() || list.size() > kMaxProviderEntries)
            invalidResponse();
        for (const auto& entry : list) {
            if (!entry.is_object())
                invalidResponse();
            auto id = boundedText(entry, "providerId", kMaxProviderIdLength);
            if (!id)
                invalidResponse();
            providers.push_back(std::move(*id));
        }
    }
    auto uid = boundedText(user, "localId", kMaxUidLength);
    if (!uid)
        invalidResponse();
    std::string email;
    if (presentNotNull(user, "email")) {
        auto text = textMember(user, "email");
        if (!text)
            invalidResponse();
        email = std::move(*text);
    }
    return AccountSession(std::move(*uid), std::move(email), idToken, isTrue(user, "emailVerified"), std::nullopt,
                          std::move(providers));
}

FirebaseAuthApi::FirebaseAuthApi(AuthServiceSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(&clock)
{
}

std::string FirebaseAuthApi::persistenceKey() const
{
    return accountScopeString(settings_.webApiKey);
}

bool FirebaseAuthApi::configured() const
{
    return !settings_.webApiKey.empty() && !settings_.accountServiceUrl.empty() && !settings_.tokenServiceUrl.empty()
        && !settings_.googleProviderId.empty();
}

QCoro::Task<Json> FirebaseAuthApi::send(std::string url, QByteArray contentType, QByteArray body)
{
    if (!configured())
        throw AuthFailure("auth_not_configured");
    QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), QString::fromStdString(settings_.webApiKey));
    target.setQuery(query);
    if (!target.isValid())
        throw AuthFailure("auth_not_configured");

    quenlo::HttpRequest request; // the client's request, not the loopback server's of this namespace
    request.method = "POST";
    request.url = target;
    request.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")});
    request.body = std::move(body);
    HttpLimits limits;
    limits.connectMicros = kConnectLimitMicros;
    limits.totalMicros = kExchangeLimitMicros;
    limits.maxBodyBytes = kMaxAnswerBytes;

    std::optional<HttpResponse> response;
    std::string failure;
    try {
        auto exchange = httpExchange(*clock_, std::move(request), limits);
        response = co_await std::move(exchange);
    } catch (const HttpFailure& e) {
        failure = (e.code() == "http_timeout" || e.code() == "http_network") ? "network_error" : "invalid_response";
    } catch (const std::exception&) {
        failure = "invalid_response";
    }
    if (!response)
        throw AuthFailure(failure);

    // The body must be a JSON object whatever the status.
    Json answer;
    try {
        answer = parseJsonStrict(std::string_view(response->body.constData(), static_cast<std::size_t>(response->body.size())));
    } catch (const std::exception&) {
        invalidResponse();
    }
    if (!answer.is_object())
        invalidResponse();
    if (response->status == 200)
        co_return answer;
    if (response->status == 429 || response->status >= 500)
        throw AuthFailure("network_error");
    std::string code = "auth_error";
    if (auto error = answer.find("error"); error != answer.end() && error->is_object()) {
        if (auto message = textMember(*error, "message")) {
            const auto cut = message->find(" : ");
            std::string head = cut == std::string::npos ? *message : message->substr(0, cut);
            if (!head.empty())
                code = std::move(head);
        }
    }
    throw AuthFailure(code);
}

QCoro::Task<Json> FirebaseAuthApi::accountRequest(std::string operation, Json body)
{
    std::string text;
    try {
        text = dumpJson(body);
    } catch (const std::exception&) {
        invalidResponse(); // a field that cannot be written as UTF-8 JSON
    }
    auto pending = send(settings_.accountServiceUrl + "/v1/accounts:" + operation,
                        QByteArrayLiteral("application/json; charset=utf-8"), QByteArray::fromStdString(text));
    co_return co_await std::move(pending);
}

QCoro::Task<Json> FirebaseAuthApi::tokenRequest(std::string formBody)
{
    auto pending = send(settings_.tokenServiceUrl + "/v1/token", QByteArrayLiteral("application/x-www-form-urlencoded"),
                        QByteArray::fromStdString(formBody));
    co_return co_await std::move(pending);
}

QCoro::Task<AccountSession> FirebaseAuthApi::lookup(std::string idToken)
{
    Json body = Json::object();
    body["idToken"] = idToken;
    auto pending = accountRequest("lookup", std::move(body));
    Json answer = co_await std::move(pending);
    co_return sessionFromLookup(answer, idToken);
}

QCoro::Task<AccountSession> FirebaseAuthApi::refresh(std::string refreshToken)
{
    auto pending = tokenRequest(formEncode({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}));
    Json answer = co_await std::move(pending);
    auto idToken = boundedText(answer, "id_token", SIZE_MAX);
    auto newRefresh = boundedText(answer, "refresh_token", SIZE_MAX);
    auto userId = boundedText(answer, "user_id", SIZE_MAX);
    if (!idToken || !newRefresh || !userId)
        invalidResponse();
    auto looking = lookup(*idToken);
    AccountSession session = co_await std::move(looking);
    if (session.uid() != *userId)
        throw AuthFailure("saved_session_invalid");
    co_return session.withRefreshToken(*newRefresh);
}

QCoro::Task<AccountSession> FirebaseAuthApi::passwordSignIn(std::string operation, std::string email,
                                                            std::string password, bool addPasswordProvider)
{
    Json body = Json::object();
    body["email"] = trimmedEmail(email);
    body["password"] = password; // never trimmed
    body["returnSecureToken"] = true;
    auto pending = accountRequest(std::move(operation), std::move(body));
    Json answer = co_await std::move(pending);
    auto idToken = textMember(answer, "idToken");
    if (!idToken)
        invalidResponse();
    std::optional<std::string> refreshToken;
    if (presentNotNull(answer, "refreshToken")) {
        refreshToken = textMember(answer, "refreshToken");
        if (!refreshToken)
            invalidResponse();
    }
    auto looking = lookup(*idToken);
    AccountSession session = co_await std::move(looking);
    session = session.withRefreshToken(std::move(refreshToken));
    if (addPasswordProvider)
        session = session.withProvider("password");
    co_return session;
}

QCoro::Task<AccountSession> FirebaseAuthApi::signIn(std::string email, std::string password)
{
    auto pending = passwordSignIn("signInWithPassword", std::move(email), std::move(password), true);
    co_return co_await std::move(pending);
}

QCoro::Task<AccountSession> FirebaseAuthApi::signUp(std::string email, std::string password)
{
    if (utf16Length(password) < kMinPasswordLength)
        throw AuthFailure("weak_password");
    auto pending = passwordSignIn("signUp", std::move(email), std::move(password), false);
    co_return co_await std::move(pending);
}

QCoro::Task<void> FirebaseAuthApi::sendVerification(AccountSession session)
{
    Json body = Json::object();
    body["requestType"] = "VERIFY_EMAIL";
    body["idToken"] = session.idToken();
    auto pending = accountRequest("sendOobCode", std::move(body));
    (void)co_await std::move(pending);
}

QCoro::Task<void> FirebaseAuthApi::resetPassword(std::string email)
{
    Json body = Json::object();
    body["requestType"] = "PASSWORD_RESET";
    body["email"] = trimmedEmail(email);
    try {
        auto pending = accountRequest("sendOobCode", std::move(body));
        (void)co_await std::move(pending);
    } catch (const AuthFailure& failure) {
        // An unknown address counts as success, so the screen cannot tell whether an account exists.
        if (failure.code() != "EMAIL_NOT_FOUND")
            throw;
    }
}

QCoro::Task<AccountSession> FirebaseAuthApi::federatedExchange(FederatedCredential credential, bool withoutCreation)
{
    Json body = Json::object();
    body["requestUri"] = kRequestUri;
    body["postBody"] = credential.postBody();
    body["returnSecureToken"] = true;
    body["returnIdpCredential"] = false;
    if (withoutCreation)
        body["autoCreate"] = false;
    auto pending = accountRequest("signInWithIdp", std::move(body));
    Json answer = co_await std::move(pending);

    const auto errorMessage = textMember(answer, "errorMessage");
    if (isTrue(answer, "needConfirmation")
        || (errorMessage && (*errorMessage == "EMAIL_EXISTS" || *errorMessage == "FEDERATED_USER_ID_ALREADY_LINKED")))
        throw AuthFailure("account_linking_required");
    if (presentNotNull(answer, "mfaPendingCredential"))
        throw AuthFailure("mfa_required");
    auto providerId = textMember(answer, "providerId");
    auto idToken = boundedText(answer, "idToken", kMaxFederatedTokenLength);
    auto refreshToken = boundedText(answer, "refreshToken", kMaxFederatedTokenLength);
    auto localId = boundedText(answer, "localId", kMaxUidLength);
    if (providerId != settings_.googleProviderId || presentNotNull(answer, "errorMessage") || !idToken || !refreshToken
        || !localId)
        invalidResponse();
    auto looking = lookup(*idToken);
    AccountSession session = co_await std::move(looking);
    if (session.uid() != *localId)
        throw AuthFailure("session_changed");
    co_return session.withRefreshToken(*refreshToken).withProvider(settings_.googleProviderId);
}

QCoro::Task<AccountSession> FirebaseAuthApi::signInFederated(FederatedCredential credential, bool consent)
{
    if (!consent)
        throw AuthFailure("auth_cancelled");
    auto pending = federatedExchange(std::move(credential), false);
    co_return co_await std::move(pending);
}

QCoro::Task<AccountSession> FirebaseAuthApi::reauthenticateFederated(AccountSession session,
                                                                     FederatedCredential credential)
{
    if (session.uid().empty())
        throw AuthFailure("saved_session_invalid");
    auto pending = federatedExchange(std::move(credential), true);
    AccountSession fresh = co_await std::move(pending);
    if (fresh.uid() != session.uid())
        throw AuthFailure("session_changed");
    co_return fresh;
}

QCoro::Task<void> FirebaseAuthApi::deleteWith(AccountSession fresh, AccountCleanup cleanup)
{
    {
        auto cleaning = cleanup(fresh);
        co_await std::move(cleaning);
    }
    // The cloud is already erased: a deletion lost to a passing network fault is tried twice more
    // (1 s, then 2 s later). A retry that finds the account gone means an earlier try got through.
    for (int attempt = 0;; ++attempt) {
        Json body = Json::object();
        body["idToken"] = fresh.idToken();
        std::string code;
        try {
            auto pending = accountRequest("delete", std::move(body));
            (void)co_await std::move(pending);
            co_return;
        } catch (const AuthFailure& e) {
            code = e.code();
        }
        if (attempt > 0 && code == "USER_NOT_FOUND")
            co_return;
        if (code != "network_error" || attempt >= static_cast<int>(std::size(kDeleteRetryDelaysMicros)))
            throw AuthFailure(code);
        auto waiting = clock_->sleep(kDeleteRetryDelaysMicros[attempt]);
        co_await std::move(waiting);
    }
}

QCoro::Task<void> FirebaseAuthApi::deleteAccount(AccountSession session, std::string password, AccountCleanup cleanup)
{
    if (password.empty())
        throw AuthFailure("INVALID_LOGIN_CREDENTIALS");
    auto signing = signIn(session.email(), std::move(password));
    AccountSession fresh = co_await std::move(signing);
    if (fresh.uid() != session.uid())
        throw AuthFailure("session_changed");
    auto deleting = deleteWith(std::move(fresh), std::move(cleanup));
    co_await std::move(deleting);
}

QCoro::Task<void> FirebaseAuthApi::deleteFederatedAccount(AccountSession session, FederatedCredential credential,
                                                          AccountCleanup cleanup)
{
    auto reauth = reauthenticateFederated(std::move(session), std::move(credential));
    AccountSession fresh = co_await std::move(reauth);
    auto deleting = deleteWith(std::move(fresh), std::move(cleanup));
    co_await std::move(deleting);
}

QCoro::Task<AccountSession> FirebaseAuthApi::linkRequest(FederatedCredential credential, AccountSession fresh,
                                                         CurrencyCheck isCurrent)
{
    Json body = Json::object();
    body["idToken"] = fresh.idToken();
    body["requestUri"] = kRequestUri;
    body["postBody"] = credential.postBody();
    body["returnSecureToken"] = true;
    body["returnIdpCredential"] = false;
    body["autoCreate"] = false;
    auto pending = accountRequest("signInWithIdp", std::move(body));
    Json answer = co_await std::move(pending);
    if (!isCurrent())
        throw AuthFailure("link_confirmation_unknown"); // the request may have taken effect
    const auto errorMessage = textMember(answer, "errorMessage");
    if (isTrue(answer, "needConfirmation")
        || (errorMessage && (*errorMessage == "EMAIL_EXISTS" || *errorMessage == "FEDERATED_USER_ID_ALREADY_LINKED")))
        throw AuthFailure("link_conflict");
    auto providerId = textMember(answer, "providerId");
    auto localId = textMember(answer, "localId");
    auto idToken = boundedText(answer, "idToken", kMaxFederatedTokenLength);
    auto refreshToken = boundedText(answer, "refreshToken", kMaxFederatedTokenLength);
    if (providerId != settings_.googleProviderId || localId != fresh.uid() || presentNotNull(answer, "errorMessage")
        || presentNotNull(answer, "mfaPendingCredential") || !idToken || !refreshToken)
        throw AuthFailure("link_confirmation_unknown");
    auto looking = lookup(*idToken);
    AccountSession linked = co_await std::move(looking);
    bool complete = linked.hasProvider(settings_.googleProviderId);
    for (const auto& provider : fresh.providers())
        complete = complete && linked.hasProvider(provider);
    if (!isCurrent() || !sameAccount(linked, fresh) || !complete)
        throw AuthFailure("link_confirmation_unknown");
    co_return linked.withRefreshToken(*refreshToken);
}

QCoro::Task<AccountSession> FirebaseAuthApi::linkGoogleWithPassword(CredentialProvider credentials,
                                                                    AccountSession session, std::string password,
                                                                    CurrencyCheck isCurrent)
{
    if (!isCurrent())
        throw AuthFailure("auth_cancelled");
    if (!session.verified() || session.uid().empty() || utf16Length(session.uid()) > kMaxUidLength
        || session.email().empty() || !session.hasProvider("password"))
        throw AuthFailure("link_not_available");
    if (password.empty())
        throw AuthFailure("INVALID_LOGIN_CREDENTIALS");

    auto signing = signIn(session.email(), std::move(password));
    AccountSession fresh = co_await std::move(signing);
    if (!isCurrent())
        throw AuthFailure("auth_cancelled");
    if (!sameAccount(fresh, session))
        throw AuthFailure("session_changed");
    if (fresh.hasProvider(settings_.googleProviderId))
        co_return fresh;

    auto obtaining = boundedCredential(*clock_, std::move(credentials), kGoogleCredentialLimitMicros);
    FederatedCredential credential = co_await std::move(obtaining);
    if (!isCurrent())
        throw AuthFailure("auth_cancelled");
    if (!claimsMatch(credential.idToken(), fresh.email()))
        throw AuthFailure("link_email_mismatch");

    std::optional<AccountSession> linked;
    std::string failure;
    try {
        auto linking = linkRequest(std::move(credential), fresh, isCurrent);
        linked = co_await std::move(linking);
    } catch (const AuthFailure& e) {
        const std::string& code = e.code();
        if (code == "EMAIL_EXISTS" || code == "FEDERATED_USER_ID_ALREADY_LINKED" || code == "CREDENTIAL_ALREADY_IN_USE")
            failure = "link_conflict";
        else if (code == "network_error" || code == "invalid_response" || code == "session_changed")
            failure = "link_confirmation_unknown";
        else
            failure = code;
    } catch (const std::exception&) {
        failure = "link_confirmation_unknown";
    }
    if (!linked)
        throw AuthFailure(failure);
    co_return std::move(*linked);
}

} // namespace quenlo::auth
