#include "tray_channel.h"

#include "core/text.h"

#include <QString>

#include <limits>

namespace quenlo::host {

namespace {

constexpr std::size_t kMaxTextBytes = 512;

const core::EncodableValue* entry(const core::EncodableMap& map, const char* key)
{
    const auto it = map.find(core::EncodableValue(key));
    return it == map.end() ? nullptr : &it->second;
}

bool readBool(const core::EncodableMap& map, const char* key, bool& out)
{
    const auto* value = entry(map, key);
    const bool* b = value ? value->as<bool>() : nullptr;
    if (!b)
        return false;
    out = *b;
    return true;
}

bool readText(const core::EncodableMap& map, const char* key, std::u16string& out)
{
    const auto* value = entry(map, key);
    const std::string* text = value ? value->as<std::string>() : nullptr;
    if (!text || text->size() > kMaxTextBytes || text->find('\0') != std::string::npos || !isValidUtf8(*text))
        return false;
    out = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).toStdU16String();
    return true;
}

bool readEpoch(const core::EncodableMap& map, const char* key, std::int32_t& out)
{
    const auto* value = entry(map, key);
    if (!value)
        return false;
    std::int64_t number = 0;
    if (const auto* small = value->as<std::int32_t>())
        number = *small;
    else if (const auto* large = value->as<std::int64_t>())
        number = *large;
    else
        return false;
    if (number < 0 || number > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(number);
    return true;
}

} // namespace

std::optional<TrayConfiguration> readTrayConfiguration(const core::EncodableValue& arguments)
{
    const auto* map = arguments.as<core::EncodableMap>();
    if (!map)
        return std::nullopt;
    TrayConfiguration c;
    if (!readBool(*map, "enabled", c.enabled) || !readBool(*map, "closeToTray", c.closeToTray)
        || !readText(*map, "tooltip", c.tooltip) || !readText(*map, "openLabel", c.openLabel)
        || !readText(*map, "exitLabel", c.exitLabel) || !readText(*map, "pauseLabel", c.pauseLabel)
        || !readText(*map, "pairLabel", c.pairLabel) || !readBool(*map, "canControl", c.canControl)
        || !readBool(*map, "canPair", c.canPair) || !readBool(*map, "paused", c.paused)
        || !readEpoch(*map, "actionEpoch", c.actionEpoch))
        return std::nullopt;
    return c;
}

void HandleTrayMethodCall(TrayController& controller, const core::MethodCall& call, core::MethodResult& result)
{
    if (call.method == "configure") {
        const auto configuration = readTrayConfiguration(call.arguments);
        result.success(configuration ? controller.Configure(*configuration) : false);
    } else if (call.method == "hide") {
        result.success(controller.HideToTray());
    } else if (call.method == "show") {
        controller.ShowFromTray();
        result.success(true);
    } else if (call.method == "beginExit") {
        controller.BeginExit();
        result.success(true);
    } else if (call.method == "cancelExit") {
        controller.CancelExit();
        result.success(true);
    } else {
        result.notImplemented();
    }
}

core::MethodCall trayEventCall(TrayAction action, std::int32_t epoch)
{
    const auto owner = [epoch] {
        core::EncodableMap map;
        map.emplace(core::EncodableValue("owner"), core::EncodableValue(epoch));
        return core::EncodableValue(std::move(map));
    };
    switch (action) {
    case TrayAction::exitRequested:
        return {"exitRequested", {}};
    case TrayAction::pauseRequested:
        return {"pauseRequested", owner()};
    case TrayAction::resumeRequested:
        return {"resumeRequested", owner()};
    case TrayAction::pairRequested:
        return {"pairRequested", owner()};
    case TrayAction::unavailable:
        break;
    }
    return {"unavailable", {}};
}

TrayChannel::TrayChannel(core::BinaryMessenger& messenger, TrayController& controller)
    : channel_(messenger, kTrayChannelName)
{
    channel_.setMethodCallHandler([&controller](const core::MethodCall& call, std::unique_ptr<core::MethodResult> result) {
        HandleTrayMethodCall(controller, call, *result);
    });
}

TrayChannel::~TrayChannel()
{
    channel_.setMethodCallHandler({});
}

void TrayChannel::SendTrayEvent(TrayAction action, std::int32_t epoch)
{
    core::MethodCall call = trayEventCall(action, epoch);
    channel_.invokeMethod(call.method, std::move(call.arguments));
}

} // namespace quenlo::host
