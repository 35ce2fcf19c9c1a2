#pragma once
// The host program's keyboard and mouse injector for remote input on the shared screen. Named
// keys, named mouse buttons, text and wheel ticks become single input records sent one by one;
// everything pressed is remembered so it can be released later. Any refusal (authority said no,
// a send failed, a bad name, text or value, a misused scope, an exception) leaves the object
// failed for good: from then on it only releases what it holds. Not thread-safe: one thread at a
// time (the capture thread that runs the input jobs). Plain C++, no Qt.
#include "quenlo/platform/input_port.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace quenlo::host {

class NativeInputOutput {
public:
    // One record in, the number of events the system inserted out.
    using SendFunction = std::function<std::uint32_t(const platform::NativeInput&)>;
    // Virtual-key code in, the asynchronous state out (negative while down).
    using KeyStateFunction = std::function<std::int16_t(std::int32_t)>;
    using AuthorityFunction = std::function<bool()>;
    using Action = std::function<bool(NativeInputOutput&)>;

    // An injector on the system input port whose every send first checks that the interactive
    // console desktop is the input desktop. Throws std::invalid_argument("native input authority
    // required") when `authority` is empty.
    static std::unique_ptr<NativeInputOutput> CreateForWindows(AuthorityFunction authority);

    // Throws std::invalid_argument("native input output callbacks required") when `send` or
    // `keyState` is empty; `authority` may be empty.
    NativeInputOutput(SendFunction send, KeyStateFunction keyState, AuthorityFunction authority);
    NativeInputOutput(const NativeInputOutput&) = delete;
    NativeInputOutput& operator=(const NativeInputOutput&) = delete;

    bool Key(const std::string& name, bool down);
    bool Button(const std::string& name, bool down);
    bool Text(std::u16string_view text);
    bool Scroll(double ticks);
    // The whole effect of a "hold" action: still allowed to inject?
    bool CheckAuthority();
    // Runs `action` with `authority` in place of the current authority function.
    bool WithAuthority(AuthorityFunction authority, const Action& action);
    // Releases everything held (units, then keys, then buttons) and leaves the object failed.
    // True when nothing is held any more.
    bool ReleaseAllInput();

    bool failed() const { return failed_; }
    const std::set<std::string>& pressedKeys() const { return pressedKeys_; }
    const std::set<std::string>& pressedButtons() const { return pressedButtons_; }
    const std::set<char16_t>& heldUnits() const { return heldUnits_; }
    double scrollRemainder() const { return scrollRemainder_; }

private:
    bool Send(const platform::NativeInput& record);
    bool Press(std::set<std::string>& pressed, std::set<std::string>& skipped, const std::string& name, bool down,
               std::int32_t code, const std::function<platform::NativeInput(bool down)>& record);

    SendFunction send_;
    KeyStateFunction keyState_;
    AuthorityFunction authority_;
    std::set<std::string> pressedKeys_;
    std::set<std::string> pressedButtons_;
    std::set<std::string> skippedKeys_;
    std::set<std::string> skippedButtons_;
    std::set<char16_t> heldUnits_;
    double scrollRemainder_ = 0;
    bool failed_ = false;
    bool releasing_ = false;
    bool scoped_ = false;
};

// Virtual-key code of a key name ("A"-"Z", "0"-"9", "F1"-"F12" and the named keys), 0 for a name
// that is not a key name. Exact and case-sensitive.
std::int32_t VirtualKeyFromName(std::string_view name);
bool IsExtendedKey(std::string_view name);
// Virtual-key code of a button name ("left" 1, "right" 2, "middle" 4, "back" 5, "forward" 6), 0
// for any other name.
std::int32_t MouseButtonFromName(std::string_view name);

bool IsKnownKey(std::string_view name);
bool IsKnownButton(std::string_view name);
// 1 to 32 UTF-16 units, none below 32 nor 127, surrogates only in well-formed pairs.
bool IsValidInputText(std::u16string_view text);

// Whether the interactive console desktop is the input desktop now (see the input port).
bool IsInteractiveConsoleDesktop();

} // namespace quenlo::host
