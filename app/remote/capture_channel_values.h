#pragma once
// Reading and writing the capture channel's standard-codec values: map entries by text key,
// integers of either width, and the conversion to and from the JSON the screen-share messages use
// (the captured screen's geometry arrives as a channel map; a remote input's payload leaves as one).
#include "core/json.h"
#include "core/method_channel.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quenlo::remote {

// The entry under a text key, or nullptr.
const core::EncodableValue* findEntry(const core::EncodableMap& map, const std::string& key);
// An int32 or int64 entry as a 64-bit integer; nothing when absent or of another kind.
std::optional<std::int64_t> integerEntry(const core::EncodableMap& map, const std::string& key);
// Throws FormatError("invalid_channel_value") for bytes, a non-text map key or a non-finite double.
Json encodableToJson(const core::EncodableValue& value);
// Integers that fit 32 bits become int32 (as the standard codec writes them), larger ones int64;
// nothing for an unsigned integer above 2^63 - 1 or a non-finite number.
std::optional<core::EncodableValue> jsonToEncodable(const Json& value);

} // namespace quenlo::remote
