#pragma once
// Shared pieces of the control-settings tests: the failure-code check, a sample profile, and
// seeded generators of random valid records.
#include "core/settings/control_profile.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace quenlo::test {

// Runs f and returns the code of the FormatError it raised ("accepted" when it raised nothing,
// "other" for another kind of failure), so tables compare codes in one line.
inline std::string formatCode(const std::function<void()>& f)
{
    try {
        f();
    } catch (const FormatError& e) {
        return e.code();
    } catch (...) {
        return "other";
    }
    return "accepted";
}

inline std::string hexId(char fill) { return std::string(ControlProfile::kIdLength, fill); }

// A distinct id for each index from 0 to 255.
inline std::string indexId(int index)
{
    static const char digits[] = "0123456789abcdef";
    return std::string(ControlProfile::kIdLength - 2, '0') + digits[(index >> 4) & 15] + digits[index & 15];
}

inline ControlProfile sampleProfile(std::string id, std::string name)
{
    return ControlProfile(std::move(id), name, MouseSettings(), TextKeyboardLayout::turkishQ, KeyboardAppearance::dark,
                          SoundPreferences(), GamepadPreferences());
}

// Random valid records, repeatable from a seed.
class RecordGenerator {
public:
    explicit RecordGenerator(unsigned seed) : rng_(seed) {}

    bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // A value in [low, high], the ends themselves now and then.
    double within(double low, double high)
    {
        switch (below(8)) {
        case 0:
            return low;
        case 1:
            return high;
        default:
            return std::uniform_real_distribution<double>(low, high)(rng_);
        }
    }

    KeyChord chord()
    {
        const auto& names = keyNames();
        for (;;) {
            std::vector<std::string> picked;
            const int count = 1 + below(4);
            for (int i = 0; i < count; ++i)
                picked.emplace_back(names[static_cast<std::size_t>(below(static_cast<int>(names.size())))]);
            try {
                return KeyChord(picked);
            } catch (const FormatError&) {
                // duplicates, two main keys or a reserved chord: draw again
            }
        }
    }

    MouseSettings mouse()
    {
        MouseSettings::Shortcuts shortcuts;
        if (coin())
            shortcuts.emplace("back", chord());
        if (coin())
            shortcuts.emplace("forward", chord());
        return MouseSettings(within(0.25, 3.0), within(0.25, 3.0), coin(), shortcuts);
    }

    GamepadPreferences gamepad()
    {
        GamepadPreferences::Fields f;
        f.skin = kPadSkins[static_cast<std::size_t>(below(3))];
        f.legend = below(4) == 0 ? PadLegend::numbered : PadLegend::automatic;
        f.deadZone = below(3) == 0 ? 0.12 : within(0.0, 0.4);
        f.sensitivity = below(3) == 0 ? 1.0 : within(0.5, 2.5);
        f.invertLeftY = below(4) == 0;
        f.invertRightY = below(4) == 0;
        f.touchFeedback = below(4) == 0;
        f.gameFeedback = below(4) == 0;
        f.feedbackStrength = below(3) == 0 ? 0.5 : within(0.1, 1.0);
        for (PadButton button : kPadButtons) {
            if (below(5) == 0)
                f.buttonMapping[button] = coin() ? std::nullopt : std::optional(kPadButtons[static_cast<std::size_t>(below(14))]);
            if (below(6) == 0)
                f.keyboardMapping.emplace(button, chord());
        }
        return GamepadPreferences(f);
    }

    SoundPreferences sounds()
    {
        const ControlSound mouseSounds[] = {ControlSound::silent, ControlSound::soft, ControlSound::crisp};
        const ControlSound keyboardSounds[] = {ControlSound::silent, ControlSound::soft, ControlSound::mechanical};
        const bool full = coin();
        return SoundPreferences(mouseSounds[below(3)], keyboardSounds[below(3)], full ? 1.0 : within(0.0, 1.0),
                                full ? 1.0 : within(0.0, 1.0));
    }

    std::string id()
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < ControlProfile::kIdLength; ++i)
            out += digits[below(16)];
        return out;
    }

    // 1 to 32 UTF-16 code units: ASCII, Turkish letters, a character outside the BMP, inner spaces.
    std::string name()
    {
        static const std::vector<std::string> pieces = {"a", "Z", "7", " ", "ı", "İ", "ş", "Ğ", "ö", "\xF0\x9F\x8E\xAE", "-"};
        std::string out;
        std::size_t units = 0;
        const std::size_t target = 1 + static_cast<std::size_t>(below(32));
        while (units < target) {
            const std::string& piece = pieces[static_cast<std::size_t>(below(static_cast<int>(pieces.size())))];
            const std::size_t size = piece.size() == 4 ? 2 : 1;
            if (units + size > 32 || ((units == 0 || units + size >= target) && piece == " "))
                continue;
            out += piece;
            units += size;
        }
        return out;
    }

    ControlProfile profile(std::string name)
    {
        return ControlProfile(id(), name, mouse(), kTextKeyboardLayouts[static_cast<std::size_t>(below(3))],
                              kKeyboardAppearances[static_cast<std::size_t>(below(3))], sounds(), gamepad());
    }

    ControlProfileCollection collection()
    {
        std::vector<ControlProfile> profiles;
        const int count = below(21);
        std::set<std::string> folded;
        while (static_cast<int>(profiles.size()) < count) {
            ControlProfile p = profile(name());
            if (folded.insert(ControlProfile::foldedName(p.name())).second)
                profiles.push_back(std::move(p));
        }
        return ControlProfileCollection(std::move(profiles), std::uniform_int_distribution<std::int64_t>(0, 1'000'000)(rng_));
    }

private:
    std::mt19937 rng_;
};

} // namespace quenlo::test
