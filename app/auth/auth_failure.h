#pragma once
// The one failure of every account operation. Its code is either a code of the account service
// (the part of its error message before " : ", e.g. "EMAIL_EXISTS") or a snake_case code of the
// application ("network_error"). message() is the Turkish sentence the screens show;
// englishMessage() is its entry in the English translation table. No text ever holds a secret.
#include "core/errors.h"

#include <ostream>
#include <string>

namespace quenlo::auth {

class AuthFailure : public QuenloError {
public:
    explicit AuthFailure(std::string code) : QuenloError(std::move(code)) {}

    std::string message() const;
    std::string englishMessage() const;
    // "AuthFailure(" + code + ")"
    std::string toString() const { return "AuthFailure(" + code() + ")"; }
};

// The Turkish and English texts of a code (the last row of the table for any unknown code).
std::string authFailureMessage(const std::string& code);
std::string authFailureEnglishMessage(const std::string& code);

inline std::ostream& operator<<(std::ostream& out, const AuthFailure& failure)
{
    return out << failure.toString();
}

} // namespace quenlo::auth
