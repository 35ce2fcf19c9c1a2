#include "core/settings/control_choices.h"

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 3> kLayoutNames{"turkishQ", "turkishF", "englishQ"};
constexpr std::array<std::string_view, 3> kAppearanceNames{"dark", "light", "contrast"};
constexpr std::array<std::string_view, 3> kSkinNames{"letters", "symbols", "numbers"};
constexpr std::array<std::string_view, 2> kLegendNames{"automatic", "numbered"};
constexpr std::array<std::string_view, 14> kButtonNames{"up", "down", "left", "right", "start", "back", "l3",
                                                        "r3", "lb", "rb", "a", "b", "x", "y"};

template <typename E, std::size_t N>
std::optional<E> named(const std::array<std::string_view, N>& names, const std::array<E, N>& values,
                       std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name)
            return values[i];
    }
    return std::nullopt;
}

} // namespace

std::string_view nameOf(TextKeyboardLayout value) { return kLayoutNames[static_cast<std::size_t>(value)]; }
std::string_view nameOf(KeyboardAppearance value) { return kAppearanceNames[static_cast<std::size_t>(value)]; }
std::string_view nameOf(PadSkin value) { return kSkinNames[static_cast<std::size_t>(value)]; }
std::string_view nameOf(PadLegend value) { return kLegendNames[static_cast<std::size_t>(value)]; }
std::string_view nameOf(PadButton value) { return kButtonNames[static_cast<std::size_t>(value)]; }

std::optional<TextKeyboardLayout> textKeyboardLayoutNamed(std::string_view name)
{
    return named(kLayoutNames, kTextKeyboardLayouts, name);
}
std::optional<KeyboardAppearance> keyboardAppearanceNamed(std::string_view name)
{
    return named(kAppearanceNames, kKeyboardAppearances, name);
}
std::optional<PadSkin> padSkinNamed(std::string_view name) { return named(kSkinNames, kPadSkins, name); }
std::optional<PadLegend> padLegendNamed(std::string_view name) { return named(kLegendNames, kPadLegends, name); }
std::optional<PadButton> padButtonNamed(std::string_view name) { return named(kButtonNames, kPadButtons, name); }

} // namespace quenlo
