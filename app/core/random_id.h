#pragma once
// Random identifiers: 24 secure random bytes as 48 lower-case hex characters. Session ids, epochs,
// nonces, relay rooms, handoff ids and device ids all have this form; a received one of any other
// form is refused.
#include <string>
#include <string_view>

namespace quenlo {

constexpr std::size_t kRandomIdLength = 48;

std::string randomId();
bool isRandomId(std::string_view text);

} // namespace quenlo
