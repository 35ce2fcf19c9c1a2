#include "core/json.h"

#include "core/errors.h"

#include <cmath>
#include <unordered_set>
#include <vector>

namespace quenlo {

namespace {

// Builds the value while it is parsed, refusing repeated keys, an object's key beyond
// kMaxJsonObjectKeys and nesting beyond kMaxJsonDepth as soon as they are seen. Keys are checked
// against the members before them (or a hash set once the object is large) and appended to the ordered object directly: nlohmann's own object insertion
// searches the keys before it, which makes building an object quadratic in its keys.
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(JsonLimits limits) : limits_(limits) {}

    Json root;

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool value) override { return place(Json(value)); }
    bool number_integer(number_integer_t value) override { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
    bool string(string_t& value) override { return place(Json(std::move(value))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override
    {
        // Room for a small object's members up front: growing one member at a time reallocates
        // three or four times for the five-key objects documents are mostly made of.
        Json object = Json::object();
        object.get_ptr<Json::object_t*>()->reserve(kReservedMembers);
        return open(std::move(object));
    }
    bool key(string_t& name) override
    {
        Open& top = stack_.back();
        auto& members = static_cast<Members&>(*top.value->get_ptr<Json::object_t*>());
        if (members.size() >= limits_.maxObjectKeys || repeats(top, members, name))
            return false;
        members.emplace_back(std::move(name), Json());
        slot_ = &members.back().second;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    using Members = std::vector<std::pair<const std::string, Json>>;
    struct Open {
        Json* value;
        // Filled only once the object outgrows kLinearKeys; smaller objects search their members.
        std::unordered_set<std::string> keys;
    };

    // Most objects hold a handful of keys: comparing against the members already there is cheaper
    // than keeping a set beside them, which costs an allocation per key.
    static constexpr std::size_t kLinearKeys = 16;
    static constexpr std::size_t kReservedMembers = 8;

    // Whether the object already holds this key.
    static bool repeats(Open& top, const Members& members, const std::string& name)
    {
        if (members.size() < kLinearKeys) {
            for (const auto& member : members)
                if (member.first == name)
                    return true;
            return false;
        }
        if (top.keys.empty())
            for (const auto& member : members)
                top.keys.insert(member.first);
        return !top.keys.insert(name).second;
    }

    // Puts a value where the parser is: the root, the end of the open array, or the member whose
    // key came last. Returns where it went.
    Json* put(Json value)
    {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& top = *stack_.back().value;
        if (top.is_array()) {
            top.get_ptr<Json::array_t*>()->push_back(std::move(value));
            return &top.get_ptr<Json::array_t*>()->back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool place(Json value)
    {
        put(std::move(value));
        return true;
    }
    bool open(Json container)
    {
        // Containers already open around this one, plus this one.
        if (stack_.size() + 1 > static_cast<std::size_t>(limits_.maxDepth))
            return false;
        Json* at = put(std::move(container));
        stack_.push_back(Open{at, {}});
        return true;
    }
    bool close()
    {
        stack_.pop_back();
        return true;
    }

    // The open containers, innermost last. A pointer stays valid while its container is open:
    // only the innermost container grows.
    JsonLimits limits_;
    std::vector<Open> stack_;
    Json* slot_ = nullptr;
};

} // namespace

Json parseJsonStrict(std::string_view text, JsonLimits limits)
{
    StrictBuilder builder(limits);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception&) {
        parsed = false;
    }
    if (!parsed)
        throw FormatError("invalid_json");
    return std::move(builder.root);
}

std::string dumpJson(const Json& value)
{
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw FormatError("invalid_utf8");
    }
}

bool isJsonInteger(const Json& value)
{
    return value.is_number_integer();
}

std::optional<std::int64_t> jsonInt64(const Json& value)
{
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> jsonFiniteNumber(const Json& value)
{
    if (!value.is_number())
        return std::nullopt;
    double d = value.get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (auto k : keys)
        if (!object.contains(std::string(k)))
            return false;
    return true;
}

bool keysWithin(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        for (auto k : keys)
            if (it.key() == k) {
                ok = true;
                break;
            }
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> jsonString(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace quenlo
