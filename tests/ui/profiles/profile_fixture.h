#pragma once
// Shared pieces of the profile screen tests: the real profile store over the fake encrypted
// store, sample profiles, and the settings in force as the workspace hands them over.
#include "core/settings/control_profile.h"
#include "core/settings/control_profiles_store.h"
#include "core/storage/session_vault.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"

#include <QString>

#include <string>
#include <vector>

namespace quenlo::test {

inline std::string profileId(int index)
{
    static const char digits[] = "0123456789abcdef";
    return std::string(ControlProfile::kIdLength - 2, '0') + digits[(index >> 4) & 15] + digits[index & 15];
}

inline ControlProfile plainProfile(std::string id, std::string_view name,
                                   TextKeyboardLayout layout = TextKeyboardLayout::turkishQ,
                                   KeyboardAppearance appearance = KeyboardAppearance::dark)
{
    return ControlProfile(std::move(id), name, MouseSettings(), layout, appearance, SoundPreferences(),
                          GamepadPreferences());
}

// What the workspace passes as the settings in force: "Mevcut", 32 zero digits.
inline ControlProfile currentSettings()
{
    return ControlProfile(std::string(32, '0'), "Mevcut", MouseSettings(1.5, 0.75, true), TextKeyboardLayout::turkishF,
                          KeyboardAppearance::contrast,
                          SoundPreferences(ControlSound::soft, ControlSound::mechanical, 0.5, 0.25),
                          GamepadPreferences({.skin = PadSkin::numbers, .deadZone = 0.2}));
}

struct ProfileStoreFixture {
    FakeEncryptedStore encrypted;
    SecureSessionVault vault{encrypted};
    ControlProfilesStore store{vault, "test", "uid-1"};

    // Stores these profiles (revision = count of earlier writes + 1) as another writer would.
    ControlProfileCollection seed(std::vector<ControlProfile> profiles)
    {
        const auto current = runTask(store.load());
        return runTask(store.save(std::move(profiles), current.revision()));
    }

    std::vector<std::string> storedNames()
    {
        std::vector<std::string> names;
        const ControlProfileCollection stored = runTask(store.load());
        for (const auto& p : stored.profiles())
            names.push_back(p.name());
        return names;
    }
};

inline QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace quenlo::test
