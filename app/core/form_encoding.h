#pragma once
// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte of the UTF-8 text becomes "%" and two upper-case hexadecimal digits.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo {

using FormFields = std::vector<std::pair<std::string, std::string>>;

std::string formEncodeComponent(std::string_view text);
// name=value pairs joined by "&", in the given order.
std::string formEncode(const FormFields& fields);
// The pairs of an encoded text, in order; nothing when an escape is malformed.
std::optional<FormFields> formDecode(std::string_view text);

} // namespace quenlo
