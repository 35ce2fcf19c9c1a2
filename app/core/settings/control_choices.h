#pragma once
// The fixed choices of the control settings: the phone's text keyboard layout and appearance, the
// look and legend of its on-screen game controller, and the fourteen controller buttons. The wire
// form of a value is its name; the declaration order is the order of the editors' choices and of
// every JSON map keyed by button.
#include <array>
#include <optional>
#include <string_view>

namespace quenlo {

enum class TextKeyboardLayout { turkishQ, turkishF, englishQ };
enum class KeyboardAppearance { dark, light, contrast };
enum class PadSkin { letters, symbols, numbers };
enum class PadLegend { automatic, numbered };
enum class PadButton { up, down, left, right, start, back, l3, r3, lb, rb, a, b, x, y };

inline constexpr std::array<TextKeyboardLayout, 3> kTextKeyboardLayouts{
    TextKeyboardLayout::turkishQ, TextKeyboardLayout::turkishF, TextKeyboardLayout::englishQ};
inline constexpr std::array<KeyboardAppearance, 3> kKeyboardAppearances{
    KeyboardAppearance::dark, KeyboardAppearance::light, KeyboardAppearance::contrast};
inline constexpr std::array<PadSkin, 3> kPadSkins{PadSkin::letters, PadSkin::symbols, PadSkin::numbers};
inline constexpr std::array<PadLegend, 2> kPadLegends{PadLegend::automatic, PadLegend::numbered};
inline constexpr std::array<PadButton, 14> kPadButtons{
    PadButton::up, PadButton::down, PadButton::left, PadButton::right, PadButton::start,
    PadButton::back, PadButton::l3, PadButton::r3, PadButton::lb, PadButton::rb,
    PadButton::a, PadButton::b, PadButton::x, PadButton::y};

// The wire name of a value ("turkishQ", "contrast", "l3", ...).
std::string_view nameOf(TextKeyboardLayout value);
std::string_view nameOf(KeyboardAppearance value);
std::string_view nameOf(PadSkin value);
std::string_view nameOf(PadLegend value);
std::string_view nameOf(PadButton value);

// The value with exactly this name (case-sensitive), or nothing.
std::optional<TextKeyboardLayout> textKeyboardLayoutNamed(std::string_view name);
std::optional<KeyboardAppearance> keyboardAppearanceNamed(std::string_view name);
std::optional<PadSkin> padSkinNamed(std::string_view name);
std::optional<PadLegend> padLegendNamed(std::string_view name);
std::optional<PadButton> padButtonNamed(std::string_view name);

} // namespace quenlo
