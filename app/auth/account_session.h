#pragma once
// The signed-in account: an immutable value. Its text form shows only whether it is verified,
// never the uid, the e-mail or a token (printing it in a test failure is safe).
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quenlo::auth {

class AccountSession {
public:
    AccountSession(std::string uid, std::string email, std::string idToken, bool verified,
                   std::optional<std::string> refreshToken, std::vector<std::string> providers);

    // The placeholder the account page uses for work without the service: uid and e-mail of the
    // offline identity, empty ID token, not verified, no refresh token, no providers.
    static AccountSession offlinePlaceholder(std::string uid, std::string email);

    const std::string& uid() const { return uid_; }
    const std::string& email() const { return email_; }
    const std::string& idToken() const { return idToken_; }
    bool verified() const { return verified_; }
    const std::optional<std::string>& refreshToken() const { return refreshToken_; }
    // Provider identifiers in the order they were first added, without repeats.
    const std::vector<std::string>& providers() const { return providers_; }
    bool hasProvider(const std::string& id) const;

    AccountSession withRefreshToken(std::optional<std::string> token) const;
    // The identifier added at the end unless it is already there.
    AccountSession withProvider(const std::string& id) const;

    // "AccountSession(verified: true)"
    std::string toString() const;

private:
    std::string uid_;
    std::string email_;
    std::string idToken_;
    bool verified_;
    std::optional<std::string> refreshToken_;
    std::vector<std::string> providers_;
};

inline std::ostream& operator<<(std::ostream& out, const AccountSession& session)
{
    return out << session.toString();
}

} // namespace quenlo::auth
