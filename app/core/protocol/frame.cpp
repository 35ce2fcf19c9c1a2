#include "core/protocol/frame.h"

#include "core/text.h"

#include <algorithm>
#include <initializer_list>

namespace quenlo {

namespace {

constexpr std::array<Command, 12> kCommands = {
    Command::heartbeat, Command::activate,   Command::suspend,      Command::releaseAll,
    Command::mouseDelta, Command::scroll,     Command::button,       Command::key,
    Command::text,       Command::gamepadState, Command::mouseShortcut, Command::gamepadShortcut};

constexpr std::array<std::string_view, 12> kCommandNames = {
    "heartbeat", "activate", "suspend", "releaseAll", "mouseDelta", "scroll",
    "button", "key", "text", "gamepadState", "mouseShortcut", "gamepadShortcut"};

constexpr std::array<ControlMode, 3> kModes = {ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad};
constexpr std::array<std::string_view, 3> kModeNames = {"mouse", "keyboard", "gamepad"};

constexpr std::array<std::string_view, 5> kMouseButtons = {"left", "right", "middle", "back", "forward"};
constexpr std::array<std::string_view, 2> kMouseShortcutButtons = {"back", "forward"};
constexpr std::array<std::string_view, 14> kGamepadShortcutButtons = {
    "up", "down", "left", "right", "start", "back", "l3", "r3", "lb", "rb", "a", "b", "x", "y"};

[[noreturn]] void invalidPayload()
{
    throw ProtocolException("invalid_payload");
}

template <typename Range>
bool isListed(const Range& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

const Json* member(const Json& object, std::string_view key)
{
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

void requireNumberIn(const Json& payload, std::string_view key, double low, double high)
{
    const Json* value = member(payload, key);
    if (!value)
        invalidPayload();
    auto number = jsonFiniteNumber(*value);
    if (!number || *number < low || *number > high)
        invalidPayload();
}

void requireBool(const Json& payload, std::string_view key)
{
    const Json* value = member(payload, key);
    if (!value || !value->is_boolean())
        invalidPayload();
}

template <typename Range>
void requireTextIn(const Json& payload, std::string_view key, const Range& allowed)
{
    const Json* value = member(payload, key);
    if (!value || !value->is_string() || !isListed(allowed, value->get_ref<const std::string&>()))
        invalidPayload();
}

void validateActivate(const Json& payload)
{
    const Json* mode = member(payload, "mode");
    if (!mode || !mode->is_string())
        invalidPayload();
    auto parsed = controlModeFromName(mode->get_ref<const std::string&>());
    if (!parsed)
        invalidPayload();
    const bool allowed = *parsed == ControlMode::gamepad
        ? keysWithin(payload, {"mode", "handoff", "feedback", "shortcuts"})
        : keysWithin(payload, {"mode", "handoff"});
    if (!allowed)
        invalidPayload();
    if (const Json* handoff = member(payload, "handoff"))
        if (!handoff->is_string() || !isLowerHex(handoff->get_ref<const std::string&>(), Frame::kHandoffLength))
            invalidPayload();
    for (auto flag : {"feedback", "shortcuts"})
        if (const Json* value = member(payload, flag); value && !value->is_boolean())
            invalidPayload();
}

void validateText(const Json& payload)
{
    const Json* text = member(payload, "text");
    if (!text || !text->is_string())
        invalidPayload();
    const auto& value = text->get_ref<const std::string&>();
    // A frame built in code may carry bytes that never came through the JSON parser.
    if (!isValidUtf8(value))
        invalidPayload();
    const auto units = utf16Length(value);
    if (units < 1 || units > Frame::kMaxTextUnits || hasControlCodePoint(value))
        invalidPayload();
}

template <typename Range>
void validateShortcut(const Json& payload, const Range& buttons)
{
    if (!hasExactKeys(payload, {"button", "down", "keys"}))
        invalidPayload();
    requireTextIn(payload, "button", buttons);
    requireBool(payload, "down");
    try {
        (void)KeyChord::fromJson(payload.at("keys"));
    } catch (const FormatError&) {
        invalidPayload();
    }
}

} // namespace

const std::array<Command, 12>& allCommands()
{
    return kCommands;
}

std::string_view commandName(Command command)
{
    return kCommandNames.at(static_cast<std::size_t>(command));
}

std::optional<Command> commandFromName(std::string_view name)
{
    for (std::size_t i = 0; i < kCommandNames.size(); ++i)
        if (kCommandNames[i] == name)
            return kCommands[i];
    return std::nullopt;
}

const std::array<ControlMode, 3>& allControlModes()
{
    return kModes;
}

std::string_view controlModeName(ControlMode mode)
{
    return kModeNames.at(static_cast<std::size_t>(mode));
}

std::optional<ControlMode> controlModeFromName(std::string_view name)
{
    for (std::size_t i = 0; i < kModeNames.size(); ++i)
        if (kModeNames[i] == name)
            return kModes[i];
    return std::nullopt;
}

Json controlModesToJson(const std::vector<ControlMode>& modes)
{
    Json out = Json::array();
    for (auto mode : modes)
        out.push_back(std::string(controlModeName(mode)));
    return out;
}

const std::array<std::string_view, 5>& mouseButtonNames()
{
    return kMouseButtons;
}

const std::array<std::string_view, 2>& mouseShortcutButtonNames()
{
    return kMouseShortcutButtons;
}

const std::array<std::string_view, 14>& gamepadShortcutButtonNames()
{
    return kGamepadShortcutButtons;
}

Frame::Frame(std::string session, std::string epoch, std::int64_t seq, Command command, Json payload)
    : session_(std::move(session)), epoch_(std::move(epoch)), seq_(seq), command_(command), payload_(std::move(payload))
{
}

Frame Frame::decode(std::string_view line)
{
    if (line.size() > kMaxLineBytes)
        throw ProtocolException("message_too_large");
    try {
        const Json value = parseJsonStrict(line);
        if (!value.is_object())
            throw ProtocolException("invalid_envelope");
        const Json* v = member(value, "v");
        const Json* session = member(value, "session");
        const Json* epoch = member(value, "epoch");
        const Json* seqValue = member(value, "seq");
        const Json* payload = member(value, "payload");
        // "v" must be the integer 1: a real 1.0 is a different value on this wire.
        if (!v || !isJsonInteger(*v) || jsonInt64(*v) != std::int64_t{1})
            throw ProtocolException("invalid_envelope");
        if (!session || !session->is_string() || !epoch || !epoch->is_string())
            throw ProtocolException("invalid_envelope");
        // An integer beyond 64 signed bits cannot be a sequence number we can compare.
        std::optional<std::int64_t> seq = seqValue ? jsonInt64(*seqValue) : std::nullopt;
        if (!seq || !payload || !payload->is_object())
            throw ProtocolException("invalid_envelope");
        const auto& sessionText = session->get_ref<const std::string&>();
        const auto& epochText = epoch->get_ref<const std::string&>();
        const auto sessionUnits = utf16Length(sessionText);
        const auto epochUnits = utf16Length(epochText);
        if (sessionUnits < 1 || sessionUnits > kMaxIdUnits || epochUnits < 1 || epochUnits > kMaxIdUnits || *seq < 1)
            throw ProtocolException("invalid_envelope");
        const Json* commandValue = member(value, "command");
        std::optional<Command> command;
        if (commandValue && commandValue->is_string())
            command = commandFromName(commandValue->get_ref<const std::string&>());
        if (!command)
            throw ProtocolException("unknown_command");
        Frame frame(sessionText, epochText, *seq, *command, *payload);
        try {
            frame.validatePayload();
        } catch (const ProtocolException&) {
            throw;
        } catch (const std::exception&) {
            throw ProtocolException("invalid_payload");
        }
        return frame;
    } catch (const ProtocolException&) {
        throw;
    } catch (const std::exception&) {
        throw ProtocolException("invalid_json");
    }
}

void Frame::validatePayload() const
{
    const Json& p = payload_;
    if (!p.is_object())
        invalidPayload();
    switch (command_) {
    case Command::heartbeat:
    case Command::suspend:
    case Command::releaseAll:
        if (!p.empty())
            invalidPayload();
        return;
    case Command::activate:
        validateActivate(p);
        return;
    case Command::mouseDelta:
        requireNumberIn(p, "dx", -kMaxMouseDelta, kMaxMouseDelta);
        requireNumberIn(p, "dy", -kMaxMouseDelta, kMaxMouseDelta);
        return;
    case Command::scroll:
        requireNumberIn(p, "ticks", -kMaxScrollTicks, kMaxScrollTicks);
        return;
    case Command::button:
        requireTextIn(p, "button", kMouseButtons);
        requireBool(p, "down");
        return;
    case Command::key: {
        const Json* key = member(p, "key");
        if (!key || !key->is_string() || !isKeyName(key->get_ref<const std::string&>()))
            invalidPayload();
        requireBool(p, "down");
        return;
    }
    case Command::text:
        validateText(p);
        return;
    case Command::gamepadState: {
        for (auto axis : {"lx", "ly", "rx", "ry"})
            requireNumberIn(p, axis, -1, 1);
        for (auto trigger : {"lt", "rt"})
            requireNumberIn(p, trigger, 0, 1);
        const Json* buttons = member(p, "buttons");
        if (!buttons || !isJsonInteger(*buttons))
            invalidPayload();
        auto mask = jsonInt64(*buttons);
        if (!mask || *mask < 0 || *mask > kMaxGamepadButtons)
            invalidPayload();
        return;
    }
    case Command::mouseShortcut:
        validateShortcut(p, kMouseShortcutButtons);
        return;
    case Command::gamepadShortcut:
        validateShortcut(p, kGamepadShortcutButtons);
        return;
    }
    invalidPayload();
}

Json Frame::toJson() const
{
    Json out = Json::object();
    out["v"] = 1;
    out["session"] = session_;
    out["epoch"] = epoch_;
    out["seq"] = seq_;
    out["command"] = std::string(commandName(command_));
    out["payload"] = payload_;
    return out;
}

} // namespace quenlo
