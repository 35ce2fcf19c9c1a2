#pragma once
// Failure types shared by every module. A failure carries one short snake_case code; the code is
// what callers branch on and what screens map to a user text. Messages never carry secrets.
#include <stdexcept>
#include <string>

namespace quenlo {

class QuenloError : public std::runtime_error {
public:
    explicit QuenloError(std::string code) : std::runtime_error(code), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// Malformed input: a record, a message or a value that breaks its format.
class FormatError : public QuenloError {
public:
    using QuenloError::QuenloError;
};

// An operation that the current state does not allow (closed, busy, erased ...).
class StateError : public QuenloError {
public:
    using QuenloError::QuenloError;
};

} // namespace quenlo
