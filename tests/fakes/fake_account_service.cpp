#include "fakes/fake_account_service.h"

#include "core/crypto.h"
#include "core/form_encoding.h"
#include "core/random_id.h"

#include <QString>

#include <algorithm>

namespace quenlo::test {

namespace {

std::string lower(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

FakeHttpReply ok(const Json& answer)
{
    return FakeHttpReply::json(200, dumpJson(answer));
}

std::optional<std::string> text(const Json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

FakeAccountService::FakeAccountService(std::string webApiKey, std::string pathPrefix)
    : apiKey_(std::move(webApiKey)),
      prefix_(std::move(pathPrefix)),
      server_([this](const RecordedRequest& request) { return handle(request); })
{
}

AuthServiceSettings FakeAccountService::settings() const
{
    return AuthServiceSettings{apiKey_, baseUrl(), baseUrl(), kGoogleProviderId};
}

std::string FakeAccountService::baseUrl() const
{
    return server_.baseUrl() + prefix_;
}

std::string FakeAccountService::addAccount(const std::string& email, const std::string& password, bool verified,
                                           std::vector<std::string> providers)
{
    Account account;
    account.uid = "uid" + std::to_string(nextId_++) + randomId().substr(0, 20);
    account.email = email;
    account.password = password;
    account.verified = verified;
    account.providers = std::move(providers);
    const std::string uid = account.uid;
    accounts_[uid] = std::move(account);
    return uid;
}

FakeAccountService::Account* FakeAccountService::account(const std::string& uid)
{
    auto it = accounts_.find(uid);
    return it == accounts_.end() ? nullptr : &it->second;
}

FakeAccountService::Account* FakeAccountService::accountByEmail(const std::string& email)
{
    for (auto& [uid, account] : accounts_)
        if (lower(account.email) == lower(email))
            return &account;
    return nullptr;
}

std::string FakeAccountService::issueIdToken(const std::string& uid)
{
    std::string token = "id." + randomId();
    idTokens_[token] = uid;
    return token;
}

std::string FakeAccountService::issueRefreshToken(const std::string& uid)
{
    std::string token = "rt." + randomId();
    refreshTokens_[token] = uid;
    return token;
}

void FakeAccountService::revokeRefreshTokens(const std::string& uid)
{
    for (auto it = refreshTokens_.begin(); it != refreshTokens_.end();)
        it = it->second == uid ? refreshTokens_.erase(it) : std::next(it);
}

std::string FakeAccountService::googleIdToken(const std::string& subject, const std::string& email, bool emailVerified)
{
    Json header = {{"alg", "RS256"}, {"kid", "test-key"}, {"typ", "JWT"}};
    Json claims = {{"iss", "accounts.google.com"}, {"sub", subject}, {"email", email}, {"email_verified", emailVerified}};
    auto part = [](const Json& value) { return base64UrlEncode(QByteArray::fromStdString(dumpJson(value))); };
    return part(header) + "." + part(claims) + "." + base64UrlEncode(QByteArray("signature"));
}

void FakeAccountService::failNext(const std::string& operation, FakeHttpReply reply)
{
    faults_.emplace_back(operation, std::move(reply));
}

void FakeAccountService::setOverride(const std::string& operation,
                                     std::function<std::optional<FakeHttpReply>(const RecordedRequest&)> override)
{
    overrides_[operation] = std::move(override);
}

std::vector<FakeAccountService::Call> FakeAccountService::callsOf(const std::string& operation) const
{
    std::vector<Call> out;
    for (const auto& call : calls_)
        if (call.operation == operation)
            out.push_back(call);
    return out;
}

FakeHttpReply FakeAccountService::errorReply(const std::string& message, int status)
{
    Json error = {{"code", status},
                  {"message", message},
                  {"errors", Json::array({Json{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}};
    return FakeHttpReply::json(status, dumpJson(Json{{"error", error}}));
}

FakeHttpReply FakeAccountService::handle(const RecordedRequest& request)
{
    std::string operation;
    const std::string accountsPath = prefix_ + "/v1/accounts:";
    if (request.path.rfind(accountsPath, 0) == 0)
        operation = request.path.substr(accountsPath.size());
    else if (request.path == prefix_ + "/v1/token")
        operation = "token";
    calls_.push_back(Call{operation, request});

    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first.empty() || it->first == operation) {
            FakeHttpReply reply = std::move(it->second);
            faults_.erase(it);
            return reply;
        }
    }
    if (auto it = overrides_.find(operation); it != overrides_.end())
        if (auto reply = it->second(request))
            return *reply;
    if (request.method != "POST" || operation.empty())
        return errorReply("NOT_FOUND", 404);
    if (request.queryValue("key") != apiKey_)
        return errorReply("API key not valid. Please pass a valid API key.");
    return dispatch(operation, request);
}

FakeHttpReply FakeAccountService::dispatch(const std::string& operation, const RecordedRequest& request)
{
    if (operation == "token")
        return token(request);
    if (!request.header("Content-Type").startsWith("application/json"))
        return errorReply("INVALID_CONTENT_TYPE");
    Json body;
    try {
        body = parseJsonStrict(request.body.toStdString());
    } catch (const std::exception&) {
        return errorReply("INVALID_JSON");
    }
    if (!body.is_object())
        return errorReply("INVALID_JSON");
    if (operation == "signUp")
        return signUp(body);
    if (operation == "signInWithPassword")
        return signInWithPassword(body);
    if (operation == "lookup")
        return lookup(body);
    if (operation == "sendOobCode")
        return sendOobCode(body);
    if (operation == "signInWithIdp")
        return signInWithIdp(body);
    if (operation == "delete")
        return deleteAccount(body);
    return errorReply("NOT_FOUND", 404);
}

Json FakeAccountService::signedInAnswer(const Account& account, bool registered)
{
    Json answer = Json::object();
    answer["kind"] = registered ? "identitytoolkit#VerifyPasswordResponse" : "identitytoolkit#SignupNewUserResponse";
    answer["localId"] = account.uid;
    answer["email"] = account.email;
    answer["idToken"] = issueIdToken(account.uid);
    answer["refreshToken"] = issueRefreshToken(account.uid);
    answer["expiresIn"] = "3600";
    if (registered)
        answer["registered"] = true;
    return answer;
}

const FakeAccountService::Account* FakeAccountService::ownerOfIdToken(const Json& body, const char* key)
{
    auto token = text(body, key);
    if (!token)
        return nullptr;
    auto it = idTokens_.find(*token);
    if (it == idTokens_.end())
        return nullptr;
    return account(it->second);
}

std::optional<std::string> FakeAccountService::uidOfIdToken(const std::string& token) const
{
    auto it = idTokens_.find(token);
    if (it == idTokens_.end() || !accounts_.count(it->second))
        return std::nullopt;
    return it->second;
}

void FakeAccountService::removeAccount(std::string uid)
{
    accounts_.erase(uid);
    for (auto it = idTokens_.begin(); it != idTokens_.end();) {
        if (it->second == uid) {
            deletedTokens_[it->first] = uid;
            it = idTokens_.erase(it);
        } else {
            it = std::next(it);
        }
    }
    revokeRefreshTokens(uid);
}

FakeHttpReply FakeAccountService::signUp(const Json& body)
{
    auto email = text(body, "email");
    auto password = text(body, "password");
    if (!email || email->find('@') == std::string::npos)
        return errorReply("INVALID_EMAIL");
    if (accountByEmail(*email))
        return errorReply("EMAIL_EXISTS");
    if (!password || password->size() < 6)
        return errorReply("WEAK_PASSWORD : Password should be at least 6 characters");
    const std::string uid = addAccount(*email, *password, false, {"password"});
    return ok(signedInAnswer(*account(uid), false));
}

FakeHttpReply FakeAccountService::signInWithPassword(const Json& body)
{
    auto email = text(body, "email");
    auto password = text(body, "password");
    if (!email || email->find('@') == std::string::npos)
        return errorReply("INVALID_EMAIL");
    Account* found = accountByEmail(*email);
    if (!found || !password || found->password.empty() || found->password != *password)
        return errorReply("INVALID_LOGIN_CREDENTIALS");
    if (found->disabled)
        return errorReply("USER_DISABLED : The user account has been disabled by an administrator.");
    return ok(signedInAnswer(*found, true));
}

FakeHttpReply FakeAccountService::lookup(const Json& body)
{
    const Account* found = ownerOfIdToken(body, "idToken");
    if (!found)
        return errorReply("INVALID_ID_TOKEN");
    Json providers = Json::array();
    for (const auto& id : found->providers)
        providers.push_back(Json{{"providerId", id}, {"federatedId", id == kGoogleProviderId ? found->googleSubject : found->email},
                                 {"email", found->email}});
    Json user = Json::object();
    user["localId"] = found->uid;
    user["email"] = found->email;
    user["emailVerified"] = found->verified;
    user["providerUserInfo"] = providers;
    if (found->disabled)
        user["disabled"] = true;
    user["lastLoginAt"] = "1800000000000";
    return ok(Json{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", Json::array({user})}});
}

FakeHttpReply FakeAccountService::sendOobCode(const Json& body)
{
    auto type = text(body, "requestType");
    if (type == "VERIFY_EMAIL") {
        const Account* found = ownerOfIdToken(body, "idToken");
        if (!found)
            return errorReply("INVALID_ID_TOKEN");
        mails_.push_back({*type, found->email});
        return ok(Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", found->email}});
    }
    if (type == "PASSWORD_RESET") {
        auto email = text(body, "email");
        if (!email || email->find('@') == std::string::npos)
            return errorReply("INVALID_EMAIL");
        if (!accountByEmail(*email))
            return errorReply("EMAIL_NOT_FOUND");
        mails_.push_back({*type, *email});
        return ok(Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", *email}});
    }
    return errorReply("INVALID_REQ_TYPE");
}

FakeHttpReply FakeAccountService::signInWithIdp(const Json& body)
{
    auto postBody = text(body, "postBody");
    auto fields = postBody ? formDecode(*postBody) : std::nullopt;
    std::string providerId, idToken;
    if (fields)
        for (const auto& [name, value] : *fields) {
            if (name == "providerId")
                providerId = value;
            if (name == "id_token")
                idToken = value;
        }
    if (providerId != kGoogleProviderId)
        return errorReply("INVALID_PROVIDER_ID");
    // Claims of the (unsigned) test token.
    Json claims;
    {
        const auto a = idToken.find('.');
        const auto b = idToken.find('.', a == std::string::npos ? 0 : a + 1);
        auto bytes = (a == std::string::npos || b == std::string::npos) ? std::nullopt
                                                                         : base64UrlDecode(idToken.substr(a + 1, b - a - 1));
        try {
            claims = bytes ? parseJsonStrict(bytes->toStdString()) : Json();
        } catch (const std::exception&) {
            claims = Json();
        }
    }
    if (!claims.is_object() || !text(claims, "sub") || !text(claims, "email"))
        return errorReply("INVALID_IDP_RESPONSE : the Google token is not valid");
    const std::string subject = *text(claims, "sub");
    const std::string email = *text(claims, "email");
    const bool emailVerified = claims.value("email_verified", false) == true;
    const bool autoCreate = !(body.contains("autoCreate") && body["autoCreate"] == false);

    auto federatedAnswer = [&](Account& acc) {
        Json answer = Json::object();
        answer["kind"] = "identitytoolkit#VerifyAssertionResponse";
        answer["federatedId"] = subject;
        answer["providerId"] = kGoogleProviderId;
        answer["localId"] = acc.uid;
        answer["email"] = acc.email;
        answer["emailVerified"] = acc.verified;
        answer["idToken"] = issueIdToken(acc.uid);
        answer["refreshToken"] = issueRefreshToken(acc.uid);
        answer["expiresIn"] = "3600";
        return ok(answer);
    };

    Account* linkedOwner = nullptr;
    for (auto& [uid, acc] : accounts_)
        if (acc.googleSubject == subject)
            linkedOwner = &acc;

    if (body.contains("idToken")) { // link Google to the signed-in account
        const Account* target = ownerOfIdToken(body, "idToken");
        if (!target)
            return errorReply("INVALID_ID_TOKEN");
        Account& acc = *account(target->uid);
        if (linkedOwner && linkedOwner->uid != acc.uid)
            return errorReply("FEDERATED_USER_ID_ALREADY_LINKED");
        acc.googleSubject = subject;
        if (std::find(acc.providers.begin(), acc.providers.end(), kGoogleProviderId) == acc.providers.end())
            acc.providers.push_back(kGoogleProviderId);
        return federatedAnswer(acc);
    }
    if (linkedOwner) {
        if (linkedOwner->disabled)
            return errorReply("USER_DISABLED");
        return federatedAnswer(*linkedOwner);
    }
    if (Account* byEmail = accountByEmail(email)) {
        // The address belongs to an account of another sign-in method: nothing is linked.
        Json answer = Json::object();
        answer["kind"] = "identitytoolkit#VerifyAssertionResponse";
        answer["federatedId"] = subject;
        answer["providerId"] = kGoogleProviderId;
        answer["email"] = byEmail->email;
        answer["needConfirmation"] = true;
        return ok(answer);
    }
    if (!autoCreate)
        return errorReply("USER_NOT_FOUND");
    const std::string uid = addAccount(email, "", emailVerified, {kGoogleProviderId});
    account(uid)->googleSubject = subject;
    return federatedAnswer(*account(uid));
}

FakeHttpReply FakeAccountService::deleteAccount(const Json& body)
{
    const Account* found = ownerOfIdToken(body, "idToken");
    if (!found) {
        // The service answers a token of an account it already deleted with USER_NOT_FOUND.
        if (auto token = text(body, "idToken"); token && deletedTokens_.count(*token))
            return errorReply("USER_NOT_FOUND");
        return errorReply("INVALID_ID_TOKEN");
    }
    removeAccount(found->uid);
    return ok(Json{{"kind", "identitytoolkit#DeleteAccountResponse"}});
}

FakeHttpReply FakeAccountService::token(const RecordedRequest& request)
{
    if (request.header("Content-Type") != "application/x-www-form-urlencoded")
        return errorReply("INVALID_CONTENT_TYPE");
    auto fields = formDecode(request.body.toStdString());
    std::string grant, refresh;
    if (fields)
        for (const auto& [name, value] : *fields) {
            if (name == "grant_type")
                grant = value;
            if (name == "refresh_token")
                refresh = value;
        }
    if (grant != "refresh_token")
        return errorReply("INVALID_GRANT_TYPE");
    if (refresh.empty())
        return errorReply("MISSING_REFRESH_TOKEN");
    auto it = refreshTokens_.find(refresh);
    if (it == refreshTokens_.end())
        return errorReply("INVALID_REFRESH_TOKEN");
    Account* owner = account(it->second);
    if (!owner)
        return errorReply("USER_NOT_FOUND");
    if (owner->disabled)
        return errorReply("USER_DISABLED");
    Json answer = Json::object();
    answer["access_token"] = issueIdToken(owner->uid);
    answer["expires_in"] = "3600";
    answer["token_type"] = "Bearer";
    answer["refresh_token"] = issueRefreshToken(owner->uid);
    answer["id_token"] = answer["access_token"];
    answer["user_id"] = owner->uid;
    answer["project_id"] = "100000000000";
    return ok(answer);
}

} // namespace quenlo::test
