#include "local_account_service.h"

#include "data_file.h"

#include "core/crypto.h"
#include "core/form_encoding.h"
#include "core/random_id.h"

#include <QDateTime>
#include <QString>

#include <algorithm>

namespace quenlo::devsvc {

namespace {

std::string lower(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

HttpReply ok(const Json& answer)
{
    return HttpReply::json(200, dumpJson(answer));
}

std::optional<std::string> text(const Json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string htmlEscape(const std::string& raw)
{
    std::string out;
    for (char c : raw) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

HttpReply htmlPage(int status, const std::string& title, const std::string& body)
{
    HttpReply reply = HttpReply::html(status, "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title)
                                                  + "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + body
                                                  + "</body></html>");
    // The pages are opened from a terminal; nothing else may frame them or cache a link code.
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("X-Frame-Options", "DENY");
    reply.headers.emplace_back("Content-Security-Policy", "default-src 'none'; form-action 'self'");
    return reply;
}

std::int64_t nowMillis()
{
    return QDateTime::currentMSecsSinceEpoch();
}

constexpr std::size_t kMinServicePasswordLength = 6;

} // namespace

LocalAccountService::LocalAccountService(std::string webApiKey, std::string pathPrefix)
    : LocalAccountService(std::move(webApiKey), std::move(pathPrefix), Options{})
{
}

LocalAccountService::LocalAccountService(std::string webApiKey, std::string pathPrefix, Options options)
    : apiKey_(std::move(webApiKey)),
      options_(std::move(options)),
      prefix_(std::move(pathPrefix)),
      server_([this](const HttpRequest& request) { return handle(request); })
{
    server_.setRecording(options_.recordRequests);
    load();
}

LocalAccountService::Options LocalAccountService::developmentOptions(QString dataFile,
                                                                     std::function<void(const std::string&)> notice)
{
    Options options;
    options.passwordIterations = kDevPasswordIterations;
    options.dataFile = std::move(dataFile);
    options.recordRequests = false;
    options.acceptUnsignedGoogleTokens = false;
    options.notice = std::move(notice);
    return options;
}

bool LocalAccountService::passwordMatches(const Account& account, const std::string& password) const
{
    return !account.passwordRecord.empty() && verifyPassword(password, account.passwordRecord);
}

void LocalAccountService::load()
{
    if (options_.dataFile.isEmpty())
        return;
    const auto stored = readDataFile(options_.dataFile);
    if (!stored)
        return;
    const auto damaged = [&]() {
        return DataFileError(options_.dataFile.toStdString() + " is damaged (not the JSON this service writes)");
    };
    try {
        const Json& root = *stored;
        if (root.value("format", 0) != 1 || !root.at("accounts").is_array() || !root.at("refreshTokens").is_array()
            || !root.at("linkCodes").is_array())
            throw damaged();
        nextId_ = root.at("nextId").get<int>();
        for (const auto& item : root.at("accounts")) {
            Account account;
            account.uid = item.at("uid").get<std::string>();
            account.email = item.at("email").get<std::string>();
            account.passwordRecord = item.at("passwordRecord").get<std::string>();
            account.verified = item.at("verified").get<bool>();
            account.disabled = item.at("disabled").get<bool>();
            account.providers = item.at("providers").get<std::vector<std::string>>();
            account.googleSubject = item.at("googleSubject").get<std::string>();
            if (account.uid.empty() || (!account.passwordRecord.empty() && !isPasswordRecord(account.passwordRecord)))
                throw damaged();
            const std::string uid = account.uid;
            accounts_[uid] = std::move(account);
        }
        for (const auto& item : root.at("refreshTokens"))
            refreshTokens_[item.at("hash").get<std::string>()] = item.at("uid").get<std::string>();
        for (const auto& item : root.at("linkCodes"))
            linkCodes_[item.at("hash").get<std::string>()] =
                LinkCode{item.at("type").get<std::string>(), item.at("uid").get<std::string>(),
                         item.at("expiresMillis").get<std::int64_t>()};
    } catch (const Json::exception&) {
        throw damaged();
    }
}

void LocalAccountService::save()
{
    if (options_.dataFile.isEmpty())
        return;
    Json accounts = Json::array();
    for (const auto& [uid, account] : accounts_)
        accounts.push_back(Json{{"uid", account.uid},
                                {"email", account.email},
                                {"passwordRecord", account.passwordRecord},
                                {"verified", account.verified},
                                {"disabled", account.disabled},
                                {"providers", account.providers},
                                {"googleSubject", account.googleSubject}});
    Json refresh = Json::array();
    for (const auto& [hash, uid] : refreshTokens_)
        refresh.push_back(Json{{"hash", hash}, {"uid", uid}});
    Json codes = Json::array();
    const std::int64_t now = nowMillis();
    for (const auto& [hash, code] : linkCodes_)
        if (code.expiresMillis > now)
            codes.push_back(Json{{"hash", hash}, {"type", code.type}, {"uid", code.uid}, {"expiresMillis", code.expiresMillis}});
    writeDataFile(options_.dataFile, Json{{"format", 1},
                                          {"nextId", nextId_},
                                          {"accounts", std::move(accounts)},
                                          {"refreshTokens", std::move(refresh)},
                                          {"linkCodes", std::move(codes)}});
}

AuthServiceSettings LocalAccountService::settings() const
{
    return AuthServiceSettings{apiKey_, baseUrl(), baseUrl(), kGoogleProviderId};
}

std::string LocalAccountService::baseUrl() const
{
    return server_.baseUrl() + prefix_;
}

std::string LocalAccountService::addAccount(const std::string& email, const std::string& password, bool verified,
                                           std::vector<std::string> providers)
{
    Account account;
    account.uid = "uid" + std::to_string(nextId_++) + randomId().substr(0, 20);
    account.email = email;
    if (!password.empty())
        account.passwordRecord = hashPassword(password, options_.passwordIterations);
    account.verified = verified;
    account.providers = std::move(providers);
    const std::string uid = account.uid;
    accounts_[uid] = std::move(account);
    save();
    return uid;
}

LocalAccountService::Account* LocalAccountService::account(const std::string& uid)
{
    auto it = accounts_.find(uid);
    return it == accounts_.end() ? nullptr : &it->second;
}

LocalAccountService::Account* LocalAccountService::accountByEmail(const std::string& email)
{
    for (auto& [uid, account] : accounts_)
        if (lower(account.email) == lower(email))
            return &account;
    return nullptr;
}

std::string LocalAccountService::issueIdToken(const std::string& uid)
{
    std::string token = "id." + randomId();
    idTokens_[token] = uid;
    return token;
}

std::string LocalAccountService::issueRefreshToken(const std::string& uid)
{
    std::string token = "rt." + randomId();
    refreshTokens_[tokenHash(token)] = uid;
    save();
    return token;
}

void LocalAccountService::revokeRefreshTokens(const std::string& uid)
{
    for (auto it = refreshTokens_.begin(); it != refreshTokens_.end();)
        it = it->second == uid ? refreshTokens_.erase(it) : std::next(it);
    save();
}

std::string LocalAccountService::googleIdToken(const std::string& subject, const std::string& email, bool emailVerified)
{
    Json header = {{"alg", "RS256"}, {"kid", "test-key"}, {"typ", "JWT"}};
    Json claims = {{"iss", "accounts.google.com"}, {"sub", subject}, {"email", email}, {"email_verified", emailVerified}};
    auto part = [](const Json& value) { return base64UrlEncode(QByteArray::fromStdString(dumpJson(value))); };
    return part(header) + "." + part(claims) + "." + base64UrlEncode(QByteArray("signature"));
}

void LocalAccountService::failNext(const std::string& operation, HttpReply reply)
{
    faults_.emplace_back(operation, std::move(reply));
}

void LocalAccountService::setOverride(const std::string& operation,
                                     std::function<std::optional<HttpReply>(const HttpRequest&)> override)
{
    overrides_[operation] = std::move(override);
}

std::vector<LocalAccountService::Call> LocalAccountService::callsOf(const std::string& operation) const
{
    std::vector<Call> out;
    for (const auto& call : calls_)
        if (call.operation == operation)
            out.push_back(call);
    return out;
}

HttpReply LocalAccountService::errorReply(const std::string& message, int status)
{
    Json error = {{"code", status},
                  {"message", message},
                  {"errors", Json::array({Json{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}};
    return HttpReply::json(status, dumpJson(Json{{"error", error}}));
}

HttpReply LocalAccountService::handle(const HttpRequest& request)
{
    if (request.path.rfind(prefix_ + "/dev/", 0) == 0)
        return page(request);
    std::string operation;
    const std::string accountsPath = prefix_ + "/v1/accounts:";
    if (request.path.rfind(accountsPath, 0) == 0)
        operation = request.path.substr(accountsPath.size());
    else if (request.path == prefix_ + "/v1/token")
        operation = "token";
    calls_.push_back(Call{operation, request});

    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first.empty() || it->first == operation) {
            HttpReply reply = std::move(it->second);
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
    try {
        return dispatch(operation, request);
    } catch (const DataFileError& error) {
        if (options_.notice)
            options_.notice(std::string("cannot save the accounts: ") + error.what());
        return errorReply("INTERNAL_ERROR", 500);
    }
}

HttpReply LocalAccountService::dispatch(const std::string& operation, const HttpRequest& request)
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

Json LocalAccountService::signedInAnswer(const Account& account, bool registered)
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

const LocalAccountService::Account* LocalAccountService::ownerOfIdToken(const Json& body, const char* key)
{
    auto token = text(body, key);
    if (!token)
        return nullptr;
    auto it = idTokens_.find(*token);
    if (it == idTokens_.end())
        return nullptr;
    return account(it->second);
}

std::optional<std::string> LocalAccountService::uidOfIdToken(const std::string& token) const
{
    auto it = idTokens_.find(token);
    if (it == idTokens_.end() || !accounts_.count(it->second))
        return std::nullopt;
    return it->second;
}

void LocalAccountService::removeAccount(std::string uid)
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
    for (auto it = linkCodes_.begin(); it != linkCodes_.end();)
        it = it->second.uid == uid ? linkCodes_.erase(it) : std::next(it);
    revokeRefreshTokens(uid); // saves
}

HttpReply LocalAccountService::signUp(const Json& body)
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

HttpReply LocalAccountService::signInWithPassword(const Json& body)
{
    auto email = text(body, "email");
    auto password = text(body, "password");
    if (!email || email->find('@') == std::string::npos)
        return errorReply("INVALID_EMAIL");
    Account* found = accountByEmail(*email);
    if (!found || !password || !passwordMatches(*found, *password))
        return errorReply("INVALID_LOGIN_CREDENTIALS");
    if (found->disabled)
        return errorReply("USER_DISABLED : The user account has been disabled by an administrator.");
    return ok(signedInAnswer(*found, true));
}

HttpReply LocalAccountService::lookup(const Json& body)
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

HttpReply LocalAccountService::sendOobCode(const Json& body)
{
    auto type = text(body, "requestType");
    if (type == "VERIFY_EMAIL") {
        const Account* found = ownerOfIdToken(body, "idToken");
        if (!found)
            return errorReply("INVALID_ID_TOKEN");
        mails_.push_back({*type, found->email, issueLink(*type, found->uid)});
        if (options_.notice)
            options_.notice("Verification link for " + found->email + ": " + mails_.back().link);
        return ok(Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", found->email}});
    }
    if (type == "PASSWORD_RESET") {
        auto email = text(body, "email");
        if (!email || email->find('@') == std::string::npos)
            return errorReply("INVALID_EMAIL");
        const Account* owner = accountByEmail(*email);
        if (!owner)
            return errorReply("EMAIL_NOT_FOUND");
        mails_.push_back({*type, *email, issueLink(*type, owner->uid)});
        if (options_.notice)
            options_.notice("Password reset link for " + owner->email + ": " + mails_.back().link);
        return ok(Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", *email}});
    }
    return errorReply("INVALID_REQ_TYPE");
}

HttpReply LocalAccountService::signInWithIdp(const Json& body)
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
    if (!options_.acceptUnsignedGoogleTokens)
        return errorReply("OPERATION_NOT_ALLOWED : Google sign-in is not available with the local development service.");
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
        save();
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
    save();
    return federatedAnswer(*account(uid));
}

HttpReply LocalAccountService::deleteAccount(const Json& body)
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

HttpReply LocalAccountService::token(const HttpRequest& request)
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
    auto it = refreshTokens_.find(tokenHash(refresh));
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

std::string LocalAccountService::issueLink(const std::string& type, const std::string& uid)
{
    const std::string code = base64UrlEncode(secureRandomBytes(32));
    linkCodes_[tokenHash(code)] = LinkCode{type, uid, nowMillis() + kLinkLifetimeMillis};
    save();
    const char* page = type == "VERIFY_EMAIL" ? "/dev/verify" : "/dev/reset";
    return baseUrl() + page + "?oobCode=" + code;
}

std::optional<std::string> LocalAccountService::linkOwner(const std::string& type, const std::string& code, bool consume)
{
    auto it = linkCodes_.find(tokenHash(code));
    if (it == linkCodes_.end() || it->second.type != type || it->second.expiresMillis <= nowMillis()
        || !accounts_.count(it->second.uid))
        return std::nullopt;
    std::string uid = it->second.uid;
    if (consume)
        linkCodes_.erase(it);
    return uid;
}

HttpReply LocalAccountService::page(const HttpRequest& request)
{
    const std::string path = request.path.substr(prefix_.size());
    const HttpReply gone = htmlPage(400, "Link not valid",
                                        "<p>This link was already used, has expired or was never issued here. Ask for a new one "
                                        "in Quenlo.</p>");
    try {
        if (path == "/dev/verify" && request.method == "GET") {
            auto uid = linkOwner("VERIFY_EMAIL", request.queryValue("oobCode"), true);
            if (!uid)
                return gone;
            Account& owner = *account(*uid);
            owner.verified = true;
            save();
            return htmlPage(200, "Email address verified",
                                "<p>" + htmlEscape(owner.email)
                                    + " is verified on the local development service. Go back to Quenlo and check again.</p>");
        }
        if (path == "/dev/reset") {
            std::string code = request.queryValue("oobCode");
            std::string newPassword;
            const bool posted = request.method == "POST";
            if (posted) {
                if (auto fields = formDecode(request.body.toStdString()))
                    for (const auto& [name, value] : *fields) {
                        if (name == "oobCode")
                            code = value;
                        if (name == "newPassword")
                            newPassword = value;
                    }
            } else if (request.method != "GET") {
                return htmlPage(404, "Not found", "");
            }
            auto uid = linkOwner("PASSWORD_RESET", code, false);
            if (!uid)
                return gone;
            Account& owner = *account(*uid);
            const bool tooShort = posted && newPassword.size() < kMinServicePasswordLength;
            if (!posted || tooShort) {
                const std::string note = tooShort ? "<p>The password needs at least 6 characters.</p>" : "";
                return htmlPage(tooShort ? 400 : 200, "Set a new password",
                                    note + "<p>Account: " + htmlEscape(owner.email)
                                        + "</p><form method=\"post\" action=\"" + htmlEscape(prefix_)
                                        + "/dev/reset\"><input type=\"hidden\" name=\"oobCode\" value=\""
                                        + htmlEscape(code)
                                        + "\"><label>New password <input type=\"password\" name=\"newPassword\" "
                                          "autocomplete=\"new-password\"></label> <button type=\"submit\">Save</button></form>");
            }
            linkOwner("PASSWORD_RESET", code, true);
            owner.passwordRecord = hashPassword(newPassword, options_.passwordIterations);
            // As the hosted service does, a new password ends every remembered sign-in.
            revokeRefreshTokens(owner.uid); // saves
            return htmlPage(200, "Password changed",
                                "<p>The password of " + htmlEscape(owner.email)
                                    + " is changed. Sign in with it in Quenlo.</p>");
        }
    } catch (const DataFileError& error) {
        if (options_.notice)
            options_.notice(std::string("cannot save the accounts: ") + error.what());
        return htmlPage(500, "Not saved", "<p>The account file could not be written.</p>");
    }
    return htmlPage(404, "Not found", "");
}

} // namespace quenlo::devsvc
