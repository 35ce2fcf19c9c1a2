#include "remote/remote_messages.h"

#include "core/random_id.h"
#include "core/text.h"

#include <cmath>
#include <utility>

namespace quenlo::remote {
namespace {

constexpr const char* kGeometryError = "invalid_remote_screen_geometry";

[[noreturn]] void failFormat(const char* code)
{
    throw FormatError(code);
}

bool rectInBounds(const RemoteRect& r)
{
    return r.left >= -kMaxDesktopCoordinate && r.left <= kMaxDesktopCoordinate && r.top >= -kMaxDesktopCoordinate
        && r.top <= kMaxDesktopCoordinate && r.width >= 1 && r.width <= kMaxDesktopCoordinate && r.height >= 1
        && r.height <= kMaxDesktopCoordinate && r.left + r.width <= kMaxDesktopCoordinate
        && r.top + r.height <= kMaxDesktopCoordinate;
}

RemoteRect readRect(const Json& value)
{
    if (!value.is_object() || value.size() != 4)
        failFormat(kGeometryError);
    RemoteRect rect;
    std::int64_t* fields[] = {&rect.left, &rect.top, &rect.width, &rect.height};
    const char* names[] = {"left", "top", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        auto it = value.find(names[i]);
        if (it == value.end())
            failFormat(kGeometryError);
        auto number = jsonInt64(*it);
        if (!number)
            failFormat(kGeometryError);
        *fields[i] = *number;
    }
    if (rect.left < -kMaxDesktopCoordinate || rect.left > kMaxDesktopCoordinate || rect.top < -kMaxDesktopCoordinate
        || rect.top > kMaxDesktopCoordinate || rect.width < 1 || rect.width > kMaxDesktopCoordinate
        || rect.height < 1 || rect.height > kMaxDesktopCoordinate)
        failFormat(kGeometryError);
    return rect;
}

Json rectMap(const RemoteRect& r)
{
    Json out = Json::object();
    out["left"] = r.left;
    out["top"] = r.top;
    out["width"] = r.width;
    out["height"] = r.height;
    return out;
}

bool validSequence(const Json& value)
{
    auto n = jsonInt64(value);
    return n && *n >= 1 && *n <= kMaxRemoteSequence;
}

bool isMessageRevisionOne(const Json& value)
{
    auto n = jsonInt64(value);
    return n && *n == 1;
}

bool hasStringKeysOnly(const Json& value)
{
    // nlohmann objects always have string keys; the check is that it is an object at all.
    return value.is_object();
}

} // namespace

RemoteScreenGeometry::RemoteScreenGeometry(RemoteRect screen, RemoteRect desktop)
    : screen_(screen), desktop_(desktop)
{
    if (!rectInBounds(screen_) || !rectInBounds(desktop_))
        failFormat(kGeometryError);
    if (screen_.width > kMaxScreenSide || screen_.height > kMaxScreenSide
        || screen_.width * screen_.height > kMaxScreenArea)
        failFormat(kGeometryError);
    if (desktop_.width < 2 || desktop_.height < 2)
        failFormat(kGeometryError);
    if (screen_.left < desktop_.left || screen_.top < desktop_.top
        || screen_.left + screen_.width > desktop_.left + desktop_.width
        || screen_.top + screen_.height > desktop_.top + desktop_.height)
        failFormat(kGeometryError);
}

RemoteScreenGeometry RemoteScreenGeometry::fromMap(const Json& value)
{
    if (!value.is_object() || value.size() != 2 || !value.contains("screen") || !value.contains("desktop"))
        failFormat(kGeometryError);
    RemoteRect screen = readRect(value.at("screen"));
    RemoteRect desktop = readRect(value.at("desktop"));
    return RemoteScreenGeometry(screen, desktop);
}

Json RemoteScreenGeometry::toMap() const
{
    Json out = Json::object();
    out["screen"] = rectMap(screen_);
    out["desktop"] = rectMap(desktop_);
    return out;
}

std::optional<RemotePoint> RemoteScreenGeometry::absolutePoint(RemotePoint point) const
{
    if (point.x < screen_.left || point.x >= screen_.left + screen_.width || point.y < screen_.top
        || point.y >= screen_.top + screen_.height)
        return std::nullopt;
    const double ax = std::round(static_cast<double>((point.x - desktop_.left) * 65535)
                                 / static_cast<double>(desktop_.width - 1));
    const double ay = std::round(static_cast<double>((point.y - desktop_.top) * 65535)
                                 / static_cast<double>(desktop_.height - 1));
    return RemotePoint{static_cast<std::int64_t>(ax), static_cast<std::int64_t>(ay)};
}

bool validRemoteSource(const Json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (!isValidUtf8(text))
        return false;
    const auto units = utf16Length(text);
    return units >= 1 && units <= kMaxSourceUnits && !hasControlCodePoint(text);
}

RemoteInputEvent::RemoteInputEvent(std::string epoch, std::string source, std::string token, std::int64_t sequence,
                                   std::string command, Json payload)
    : epoch_(std::move(epoch)), source_(std::move(source)), token_(std::move(token)), sequence_(sequence),
      command_(std::move(command)), payload_(std::move(payload))
{
}

RemoteInputEvent RemoteInputEvent::fromMessage(const Json& message)
{
    if (!hasExactKeys(message, {"type", "epoch", "source", "revision", "token", "sequence", "command", "payload"}))
        failFormat("invalid_remote_input");
    const Json& type = message.at("type");
    const Json& epoch = message.at("epoch");
    const Json& token = message.at("token");
    if (!type.is_string() || type.get_ref<const std::string&>() != "remote_input" || !epoch.is_string()
        || !isRandomId(epoch.get_ref<const std::string&>()) || !token.is_string()
        || !isRandomId(token.get_ref<const std::string&>()) || !validRemoteSource(message.at("source"))
        || !isMessageRevisionOne(message.at("revision")) || !validSequence(message.at("sequence"))
        || !message.at("command").is_string() || !hasStringKeysOnly(message.at("payload")))
        failFormat("invalid_remote_input");

    const std::string command = message.at("command").get<std::string>();
    const Json& payload = message.at("payload");
    bool keysOk = false;
    if (command == "point")
        keysOk = hasExactKeys(payload, {"x", "y"});
    else if (command == "key")
        keysOk = hasExactKeys(payload, {"key", "down"});
    else if (command == "button")
        keysOk = hasExactKeys(payload, {"button", "down"});
    else if (command == "text")
        keysOk = hasExactKeys(payload, {"text"});
    else if (command == "scroll")
        keysOk = hasExactKeys(payload, {"ticks"});
    else if (command == "hold")
        keysOk = payload.empty();
    if (!keysOk)
        failFormat("invalid_remote_payload");

    RemoteInputEvent event(epoch.get<std::string>(), message.at("source").get<std::string>(), token.get<std::string>(),
                           *jsonInt64(message.at("sequence")), command, payload);
    if (command == "point") {
        for (const char* axis : {"x", "y"}) {
            auto value = jsonInt64(payload.at(axis));
            if (!value || *value < -kMaxDesktopCoordinate || *value > kMaxDesktopCoordinate)
                failFormat("invalid_remote_point");
        }
        return event;
    }
    if (command == "hold")
        return event;
    try {
        event.toFrame().validatePayload();
    } catch (const ProtocolException& failure) {
        if (failure.reason() == "invalid_payload")
            failFormat("invalid_remote_payload");
        throw;
    }
    return event;
}

std::optional<RemotePoint> RemoteInputEvent::point() const
{
    if (command_ != "point")
        return std::nullopt;
    return RemotePoint{*jsonInt64(payload_.at("x")), *jsonInt64(payload_.at("y"))};
}

Frame RemoteInputEvent::toFrame() const
{
    if (command_ == "hold")
        throw StateError("capture_owned_hold_required");
    auto command = commandFromName(command_);
    if (!command || (*command != Command::key && *command != Command::button && *command != Command::text
                     && *command != Command::scroll))
        throw StateError("capture_owned_hold_required");
    return Frame("validation", epoch_, sequence_, *command, payload_);
}

RemoteInputReceipt::RemoteInputReceipt(RemoteInputEvent event, bool accepted)
    : event_(std::move(event)), accepted_(accepted)
{
}

RemoteInputReceipt RemoteInputReceipt::fromMessage(const Json& message)
{
    if (!hasExactKeys(message, {"type", "epoch", "source", "revision", "token", "sequence", "accepted"})
        || message.at("type") != "input_result" || !message.at("accepted").is_boolean())
        failFormat("invalid_input_result");
    Json copy = message;
    const bool accepted = copy.at("accepted").get<bool>();
    copy.erase("accepted");
    copy["type"] = "remote_input";
    copy["command"] = "hold";
    copy["payload"] = Json::object();
    return RemoteInputReceipt(RemoteInputEvent::fromMessage(copy), accepted);
}

Json RemoteInputReceipt::toMessage() const
{
    Json out = Json::object();
    out["type"] = "input_result";
    out["epoch"] = event_.epoch();
    out["source"] = event_.source();
    out["revision"] = 1;
    out["token"] = event_.token();
    out["sequence"] = event_.sequence();
    out["accepted"] = accepted_;
    return out;
}

RemoteControlRelease::RemoteControlRelease(std::string epoch, std::string source, std::string token,
                                           std::int64_t generation)
    : epoch_(std::move(epoch)), source_(std::move(source)), token_(std::move(token)), generation_(generation)
{
}

RemoteControlRelease RemoteControlRelease::fromMessage(const Json& message)
{
    if (!message.is_object() || !message.contains("type") || !message.at("type").is_string())
        failFormat("invalid_control_release");
    const std::string type = message.at("type").get<std::string>();
    const bool result = type == "control_release_result";
    if (type != "control_release" && !result)
        failFormat("invalid_control_release");
    if (message.size() != (result ? 7u : 6u) || !message.contains("generation") || !validSequence(message.at("generation")))
        failFormat("invalid_control_release");
    if (result && (!message.contains("cleaned") || !message.at("cleaned").is_boolean()))
        failFormat("invalid_control_release");
    Json copy = message;
    const std::int64_t generation = *jsonInt64(copy.at("generation"));
    copy.erase("generation");
    copy.erase("cleaned");
    copy["type"] = "remote_input";
    copy["sequence"] = 1;
    copy["command"] = "hold";
    copy["payload"] = Json::object();
    auto event = RemoteInputEvent::fromMessage(copy);
    return RemoteControlRelease(event.epoch(), event.source(), event.token(), generation);
}

Json RemoteControlRelease::toMessage(bool cleaned) const
{
    Json out = Json::object();
    out["type"] = "control_release_result";
    out["epoch"] = epoch_;
    out["source"] = source_;
    out["revision"] = 1;
    out["token"] = token_;
    out["generation"] = generation_;
    out["cleaned"] = cleaned;
    return out;
}

} // namespace quenlo::remote
