#pragma once
// The remembered account as known without the account service: uid, e-mail and the end of the
// 30-day offline window. An immutable value; its text form names none of its values.
#include <cstdint>
#include <ostream>
#include <string>

namespace quenlo::auth {

class OfflineAccountIdentity {
public:
    // expiresAt: UTC milliseconds.
    OfflineAccountIdentity(std::string uid, std::string email, std::int64_t expiresAt)
        : uid_(std::move(uid)), email_(std::move(email)), expiresAt_(expiresAt)
    {
    }

    const std::string& uid() const { return uid_; }
    const std::string& email() const { return email_; }
    std::int64_t expiresAt() const { return expiresAt_; }

    std::string toString() const { return "OfflineAccountIdentity"; }

private:
    std::string uid_;
    std::string email_;
    std::int64_t expiresAt_;
};

inline std::ostream& operator<<(std::ostream& out, const OfflineAccountIdentity& identity)
{
    return out << identity.toString();
}

} // namespace quenlo::auth
