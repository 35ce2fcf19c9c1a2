#pragma once
// Strict JSON over nlohmann::ordered_json: key order is kept on output, integers stay distinct from
// reals ("v": 1.0 is not 1), duplicate keys and ill-formed UTF-8 are refused on input.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

using Json = nlohmann::ordered_json;

// The most keys one object may hold. The largest object any message of this system carries has 18
// keys (the welcome); building an ordered object costs time growing with the square of its keys,
// so one line of ~900 tiny keys would otherwise cost milliseconds of the UI thread.
inline constexpr std::size_t kMaxJsonObjectKeys = 64;
// The deepest nesting of objects and arrays (the top-level value counts one). Messages use at most
// four levels (a frame's payload holding a key chord; an account answer's provider list).
inline constexpr int kMaxJsonDepth = 8;

// What one parse may hold. Phone and network messages use the protocol's bounds; stored records
// and cloud documents (a usage document holds a key per day, the document service nests typed
// values several levels deep) use the wider document bounds. Objects are built in linear time
// either way; the bounds keep one input from costing more than its kind ever needs.
struct JsonLimits {
    std::size_t maxObjectKeys;
    int maxDepth;
};
inline constexpr JsonLimits kProtocolJsonLimits{kMaxJsonObjectKeys, kMaxJsonDepth};
inline constexpr JsonLimits kDocumentJsonLimits{65536, 64};

// Parses one JSON text. Throws FormatError("invalid_json") on a syntax error, ill-formed UTF-8,
// an object that repeats a key (at any depth), an object with more keys than the limits allow or
// a value nested deeper. The last two are refused while parsing, before the object is built.
Json parseJsonStrict(std::string_view text, JsonLimits limits = kProtocolJsonLimits);

// Compact form: no white space, keys in insertion order, non-ASCII written as UTF-8.
// Throws FormatError("invalid_utf8") when a string holds ill-formed UTF-8.
std::string dumpJson(const Json& value);

// An integer token (no fraction, no exponent), signed or unsigned.
bool isJsonInteger(const Json& value);
// The value as a signed 64-bit integer when it is an integer token that fits.
std::optional<std::int64_t> jsonInt64(const Json& value);
// A finite number (integer or real).
std::optional<double> jsonFiniteNumber(const Json& value);
// An object with exactly these keys (no more, no fewer).
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys);
// An object whose keys are all among these.
bool keysWithin(const Json& object, std::initializer_list<std::string_view> keys);
// A string member of the object, or nothing when absent or not a string.
std::optional<std::string> jsonString(const Json& object, std::string_view key);

} // namespace quenlo
