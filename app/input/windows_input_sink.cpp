#include "input/windows_input_sink.h"

#include "core/protocol/control_session.h"
#include "core/protocol/frame.h"
#include "core/json.h"

#include <QString>

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace quenlo {

namespace {

using platform::NativeInput;

struct KeyCode {
    std::string_view name;
    std::uint16_t code;
    bool extended;
};
constexpr std::array<KeyCode, 20> kKeyTable = {{
    {"Control", 17, false}, {"Alt", 18, false},       {"AltGr", 165, true},     {"Shift", 16, false},
    {"Meta", 91, true},     {"Enter", 13, false},     {"Backspace", 8, false},  {"Tab", 9, false},
    {"Escape", 27, false},  {"Space", 32, false},     {"Delete", 46, true},     {"Insert", 45, true},
    {"Home", 36, true},     {"End", 35, true},        {"PageUp", 33, true},     {"PageDown", 34, true},
    {"ArrowUp", 38, true},  {"ArrowDown", 40, true},  {"ArrowLeft", 37, true},  {"ArrowRight", 39, true},
}};

struct ButtonCode {
    std::string_view name;
    std::int32_t stateCode; // virtual key asked for the user's own state
    std::uint32_t pressFlags;
    std::uint32_t releaseFlags;
    std::uint32_t mouseData;
};
constexpr std::array<ButtonCode, 5> kButtonTable = {{
    {"left", 1, platform::kMouseLeftDown, platform::kMouseLeftUp, 0},
    {"right", 2, platform::kMouseRightDown, platform::kMouseRightUp, 0},
    {"middle", 4, platform::kMouseMiddleDown, platform::kMouseMiddleUp, 0},
    {"back", 5, platform::kMouseXDown, platform::kMouseXUp, platform::kXButton1},
    {"forward", 6, platform::kMouseXDown, platform::kMouseXUp, platform::kXButton2},
}};

const ButtonCode* findButton(std::string_view name)
{
    for (const auto& b : kButtonTable)
        if (b.name == name)
            return &b;
    return nullptr;
}

bool isDown(std::int16_t state)
{
    return (static_cast<std::uint16_t>(state) & 0x8000) != 0;
}

NativeInput keyRecord(const std::string& name, bool down)
{
    std::uint32_t flags = WindowsInputSink::isExtendedKey(name) ? platform::kKeyExtended : 0;
    if (!down)
        flags |= platform::kKeyUp;
    return NativeInput::keyboard(WindowsInputSink::virtualKey(name), 0, flags);
}

NativeInput unitRecord(char16_t unit, bool down)
{
    return NativeInput::keyboard(0, unit, down ? platform::kKeyUnicode : platform::kKeyUnicode | platform::kKeyUp);
}

NativeInput buttonRecord(const ButtonCode& button, bool down)
{
    return NativeInput::mouse(0, 0, button.mouseData, down ? button.pressFlags : button.releaseFlags);
}

} // namespace

std::unique_ptr<WindowsInputSink> WindowsInputSink::create()
{
    std::shared_ptr<platform::InputPort> port = platform::systemInputPort();
    return std::make_unique<WindowsInputSink>(
        [port](std::uint32_t count, const NativeInput* records, std::int32_t size) {
            return port->sendInput(count, records, size);
        },
        [port](std::int32_t code) { return port->asyncKeyState(code); });
}

WindowsInputSink::WindowsInputSink(SendInputFunction sendInput, KeyStateFunction keyState)
    : sendInput_(std::move(sendInput)), keyState_(std::move(keyState))
{
    if (!sendInput_ || !keyState_)
        throw std::invalid_argument("input sink operations required");
}

std::uint16_t WindowsInputSink::virtualKey(std::string_view name)
{
    for (const auto& key : kKeyTable)
        if (key.name == name)
            return key.code;
    if (name.size() > 1 && name[0] == 'F') {
        int number = 0;
        auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
        if (error == std::errc() && end == name.data() + name.size())
            return static_cast<std::uint16_t>(111 + number);
    }
    return name.empty() ? 0 : static_cast<std::uint16_t>(static_cast<unsigned char>(name[0]));
}

bool WindowsInputSink::isExtendedKey(std::string_view name)
{
    for (const auto& key : kKeyTable)
        if (key.name == name)
            return key.extended;
    return false;
}

void WindowsInputSink::event(const NativeInput& record)
{
    // One record per call; anything but exactly one inserted event is a refusal.
    if (sendInput_(1, &record, platform::kNativeInputSize) != 1)
        throw InputFailure();
}

void WindowsInputSink::apply(const Frame& frame)
{
    frame.validatePayload();
    const Json& p = frame.payload();
    switch (frame.command()) {
    case Command::mouseDelta:
        mouseDelta(*jsonFiniteNumber(p.at("dx")), *jsonFiniteNumber(p.at("dy")));
        return;
    case Command::scroll:
        scroll(*jsonFiniteNumber(p.at("ticks")));
        return;
    case Command::button:
        button(p.at("button").get<std::string>(), p.at("down").get<bool>());
        return;
    case Command::key:
        key(p.at("key").get<std::string>(), p.at("down").get<bool>());
        return;
    case Command::text:
        text(p.at("text").get<std::string>());
        return;
    case Command::mouseShortcut:
    case Command::gamepadShortcut:
        // The session host expands shortcuts into key frames itself; one reaching the sink is a
        // fault of the caller, not something to type.
        throw InputFailure();
    case Command::heartbeat:
    case Command::activate:
    case Command::suspend:
    case Command::releaseAll:
    case Command::gamepadState:
        return;
    }
}

void WindowsInputSink::mouseDelta(double dx, double dy)
{
    restX_ += dx;
    restY_ += dy;
    const double wholeX = std::trunc(restX_);
    const double wholeY = std::trunc(restY_);
    restX_ -= wholeX;
    restY_ -= wholeY;
    if (wholeX != 0 || wholeY != 0)
        event(NativeInput::mouse(static_cast<std::int32_t>(wholeX), static_cast<std::int32_t>(wholeY), 0,
                                 platform::kMouseMove));
}

void WindowsInputSink::scroll(double ticks)
{
    restWheel_ += ticks * platform::kWheelDelta;
    const double whole = std::trunc(restWheel_);
    restWheel_ -= whole;
    if (whole != 0)
        event(NativeInput::mouse(0, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(whole)),
                                 platform::kMouseWheel));
}

void WindowsInputSink::pressOrRelease(InsertionOrderedSet<std::string>& pressed, InsertionOrderedSet<std::string>& skipped,
                                      const std::string& name, bool down, std::int32_t stateCode,
                                      const NativeInput& pressRecord, const NativeInput& releaseRecord)
{
    if (down) {
        if (pressed.contains(name) || skipped.contains(name))
            return;
        if (isDown(keyState_(stateCode))) {
            // The local user holds it: leave it to them, press and release alike.
            skipped.insert(name);
            return;
        }
        // Recorded before sending, so a press that failed is still released later.
        pressed.insert(name);
        event(pressRecord);
        return;
    }
    skipped.erase(name);
    if (!pressed.contains(name))
        return;
    event(releaseRecord);
    pressed.erase(name);
}

void WindowsInputSink::button(const std::string& name, bool down)
{
    const ButtonCode* b = findButton(name);
    if (!b)
        throw InputFailure(); // unreachable after the payload check
    pressOrRelease(pressedButtons_, skippedButtons_, name, down, b->stateCode, buttonRecord(*b, true),
                   buttonRecord(*b, false));
}

void WindowsInputSink::key(const std::string& name, bool down)
{
    pressOrRelease(pressedKeys_, skippedKeys_, name, down, virtualKey(name), keyRecord(name, true),
                   keyRecord(name, false));
}

void WindowsInputSink::text(const std::string& utf8)
{
    // Typed independently of held keys; a character outside the basic plane goes out as its two
    // surrogate units, each pressed and released in turn.
    const QString units = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    for (QChar c : units) {
        const char16_t unit = c.unicode();
        pendingUnits_.insert(unit);
        event(unitRecord(unit, true));
        event(unitRecord(unit, false));
        pendingUnits_.erase(unit);
    }
}

void WindowsInputSink::release(const ControlSession& session)
{
    if (session.usesDesktopInput())
        releaseAll();
}

void WindowsInputSink::releaseAll()
{
    bool failed = false;
    auto tryEvent = [&](const NativeInput& record) {
        try {
            event(record);
            return true;
        } catch (const InputFailure&) {
            failed = true;
            return false;
        }
    };
    for (char16_t unit : std::vector<char16_t>(pendingUnits_.items()))
        if (tryEvent(unitRecord(unit, false)))
            pendingUnits_.erase(unit);
    for (const std::string& name : std::vector<std::string>(pressedKeys_.items()))
        if (tryEvent(keyRecord(name, false)))
            pressedKeys_.erase(name);
    for (const std::string& name : std::vector<std::string>(pressedButtons_.items())) {
        const ButtonCode* b = findButton(name);
        if (b && tryEvent(buttonRecord(*b, false)))
            pressedButtons_.erase(name);
    }
    skippedKeys_.clear();
    skippedButtons_.clear();
    restX_ = restY_ = restWheel_ = 0;
    if (failed)
        throw InputFailure();
}

} // namespace quenlo
