#include "native_input_output.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace quenlo::host {

namespace {

using platform::NativeInput;

// Wheel ticks accepted by one scroll, either way.
constexpr double kMaxScrollTicks = 10;
// UTF-16 units one text may carry.
constexpr std::size_t kMaxTextUnits = 32;

struct NamedKey {
    std::string_view name;
    std::int32_t code;
};
constexpr std::array<NamedKey, 20> kNamedKeys = {{
    {"Control", 17}, {"Alt", 18}, {"AltGr", 165}, {"Shift", 16}, {"Meta", 91},
    {"Enter", 13}, {"Backspace", 8}, {"Tab", 9}, {"Escape", 27}, {"Delete", 46},
    {"Insert", 45}, {"Home", 36}, {"End", 35}, {"PageUp", 33}, {"PageDown", 34},
    {"ArrowUp", 38}, {"ArrowDown", 40}, {"ArrowLeft", 37}, {"ArrowRight", 39}, {"Space", 32},
}};

NativeInput keyRecord(const std::string& name, bool down)
{
    std::uint32_t flags = down ? 0 : platform::kKeyUp;
    if (IsExtendedKey(name))
        flags |= platform::kKeyExtended;
    return NativeInput::keyboard(static_cast<std::uint16_t>(VirtualKeyFromName(name)), 0, flags);
}

NativeInput unitRecord(char16_t unit, bool down)
{
    return NativeInput::keyboard(0, unit, down ? platform::kKeyUnicode : platform::kKeyUnicode | platform::kKeyUp);
}

NativeInput buttonRecord(const std::string& name, bool down)
{
    std::uint32_t flags = 0, data = 0;
    switch (MouseButtonFromName(name)) {
    case 1: flags = down ? platform::kMouseLeftDown : platform::kMouseLeftUp; break;
    case 2: flags = down ? platform::kMouseRightDown : platform::kMouseRightUp; break;
    case 4: flags = down ? platform::kMouseMiddleDown : platform::kMouseMiddleUp; break;
    case 5:
        flags = down ? platform::kMouseXDown : platform::kMouseXUp;
        data = platform::kXButton1;
        break;
    case 6:
        flags = down ? platform::kMouseXDown : platform::kMouseXUp;
        data = platform::kXButton2;
        break;
    default: break;
    }
    return NativeInput::mouse(0, 0, data, flags);
}

} // namespace

std::int32_t VirtualKeyFromName(std::string_view name)
{
    if (name.size() == 1) {
        const char c = name[0];
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return c;
        return 0;
    }
    if (name.size() == 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9')
        return 111 + (name[1] - '0');
    if (name == "F10" || name == "F11" || name == "F12")
        return 121 + (name[2] - '0');
    for (const auto& key : kNamedKeys)
        if (key.name == name)
            return key.code;
    return 0;
}

bool IsExtendedKey(std::string_view name)
{
    return name == "AltGr" || name == "Meta" || name == "Delete" || name == "Insert" || name == "Home" || name == "End"
        || name == "PageUp" || name == "PageDown" || name.starts_with("Arrow");
}

std::int32_t MouseButtonFromName(std::string_view name)
{
    if (name == "left")
        return 1;
    if (name == "right")
        return 2;
    if (name == "middle")
        return 4;
    if (name == "back")
        return 5;
    if (name == "forward")
        return 6;
    return 0;
}

bool IsKnownKey(std::string_view name) { return VirtualKeyFromName(name) != 0; }

bool IsKnownButton(std::string_view name) { return MouseButtonFromName(name) != 0; }

bool IsValidInputText(std::u16string_view text)
{
    if (text.empty() || text.size() > kMaxTextUnits)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 32 || unit == 127)
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate not taken by the high one before it
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
    }
    return true;
}

bool IsInteractiveConsoleDesktop()
{
    return platform::isInteractiveConsoleDesktop();
}

std::unique_ptr<NativeInputOutput> NativeInputOutput::CreateForWindows(AuthorityFunction authority)
{
    if (!authority)
        throw std::invalid_argument("native input authority required");
    // Without a system input port every send reports nothing inserted, so the first injected
    // event fails the object: the failure shows where the owner already looks.
    std::shared_ptr<platform::InputPort> port;
    try {
        port = platform::systemInputPort();
    } catch (const platform::InputPortUnavailable&) {
    }
    auto send = [port](const NativeInput& record) -> std::uint32_t {
        if (!port || !IsInteractiveConsoleDesktop())
            return 0;
        return port->sendInput(1, &record, platform::kNativeInputSize);
    };
    auto keyState = [port](std::int32_t code) -> std::int16_t { return port ? port->asyncKeyState(code) : 0; };
    return std::make_unique<NativeInputOutput>(std::move(send), std::move(keyState), std::move(authority));
}

NativeInputOutput::NativeInputOutput(SendFunction send, KeyStateFunction keyState, AuthorityFunction authority)
    : send_(std::move(send)), keyState_(std::move(keyState)), authority_(std::move(authority))
{
    if (!send_ || !keyState_)
        throw std::invalid_argument("native input output callbacks required");
}

bool NativeInputOutput::Send(const NativeInput& record)
{
    if (!releasing_) {
        if (failed_)
            return false;
        if (authority_ && !authority_()) {
            failed_ = true;
            return false;
        }
    }
    if (send_(record) == 1)
        return true;
    failed_ = true;
    return false;
}

bool NativeInputOutput::Press(std::set<std::string>& pressed, std::set<std::string>& skipped, const std::string& name,
                              bool down, std::int32_t code,
                              const std::function<NativeInput(bool down)>& record)
{
    try {
        if (failed_)
            return false;
        if (code == 0) {
            failed_ = true;
            return false;
        }
        if (down) {
            if (pressed.count(name) || skipped.count(name))
                return true;
            // Never press what the local user is holding; then its release is not ours either.
            if (keyState_(code) < 0) {
                skipped.insert(name);
                return true;
            }
            // Recorded before sending: a press that may have gone out is released later.
            pressed.insert(name);
            return Send(record(true));
        }
        skipped.erase(name);
        if (!pressed.count(name))
            return true;
        if (!Send(record(false)))
            return false;
        pressed.erase(name);
        return true;
    } catch (...) {
        failed_ = true;
        return false;
    }
}

bool NativeInputOutput::Key(const std::string& name, bool down)
{
    return Press(pressedKeys_, skippedKeys_, name, down, VirtualKeyFromName(name),
                 [&name](bool d) { return keyRecord(name, d); });
}

bool NativeInputOutput::Button(const std::string& name, bool down)
{
    return Press(pressedButtons_, skippedButtons_, name, down, MouseButtonFromName(name),
                 [&name](bool d) { return buttonRecord(name, d); });
}

bool NativeInputOutput::Text(std::u16string_view text)
{
    try {
        if (failed_ || !IsValidInputText(text)) {
            failed_ = true;
            return false;
        }
        for (char16_t unit : text) {
            heldUnits_.insert(unit);
            if (!Send(unitRecord(unit, true)) || !Send(unitRecord(unit, false)))
                return false; // the unit stays held for the release
            heldUnits_.erase(unit);
        }
        return true;
    } catch (...) {
        failed_ = true;
        return false;
    }
}

bool NativeInputOutput::Scroll(double ticks)
{
    try {
        if (failed_ || !std::isfinite(ticks) || ticks < -kMaxScrollTicks || ticks > kMaxScrollTicks) {
            failed_ = true;
            return false;
        }
        const double accumulated = ticks * platform::kWheelDelta + scrollRemainder_;
        const double units = std::trunc(accumulated);
        scrollRemainder_ = accumulated - units;
        if (units == 0)
            return true;
        const auto data = static_cast<std::uint32_t>(static_cast<std::int32_t>(units));
        return Send(NativeInput::mouse(0, 0, data, platform::kMouseWheel));
    } catch (...) {
        failed_ = true;
        return false;
    }
}

bool NativeInputOutput::CheckAuthority()
{
    try {
        if (!failed_ && !releasing_ && authority_ && authority_())
            return true;
    } catch (...) {
    }
    failed_ = true;
    return false;
}

bool NativeInputOutput::WithAuthority(AuthorityFunction authority, const Action& action)
{
    if (failed_ || releasing_ || scoped_ || !authority) {
        failed_ = true;
        return false;
    }
    AuthorityFunction previous = std::exchange(authority_, std::move(authority));
    scoped_ = true;
    bool ok = false;
    try {
        ok = action && action(*this);
    } catch (...) {
        ok = false;
    }
    if (!ok)
        failed_ = true;
    authority_ = std::move(previous);
    scoped_ = false;
    return ok;
}

bool NativeInputOutput::ReleaseAllInput()
{
    failed_ = true;
    if (releasing_)
        return false;
    releasing_ = true;
    auto release = [this](const NativeInput& record) {
        try {
            return Send(record);
        } catch (...) {
            return false;
        }
    };
    for (auto it = heldUnits_.begin(); it != heldUnits_.end();)
        it = release(unitRecord(*it, false)) ? heldUnits_.erase(it) : std::next(it);
    for (auto it = pressedKeys_.begin(); it != pressedKeys_.end();)
        it = release(keyRecord(*it, false)) ? pressedKeys_.erase(it) : std::next(it);
    for (auto it = pressedButtons_.begin(); it != pressedButtons_.end();)
        it = release(buttonRecord(*it, false)) ? pressedButtons_.erase(it) : std::next(it);
    skippedKeys_.clear();
    skippedButtons_.clear();
    scrollRemainder_ = 0;
    releasing_ = false;
    return heldUnits_.empty() && pressedKeys_.empty() && pressedButtons_.empty();
}

} // namespace quenlo::host
