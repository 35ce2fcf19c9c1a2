// Sound output on Windows: PlaySoundW of winmm.dll, bound by name at the first play that needs it.
// The library is taken from the system directory only: a copy placed in the program's folder, the
// current folder or a redirected %SystemRoot% is never loaded.
#include "quenlo/platform/sound_port.h"

#include <windows.h>
#include <mmsystem.h>

namespace quenlo::platform {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 paths are handed to the system as they are");

using PlaySoundWFn = BOOL(WINAPI*)(LPCWSTR sound, HMODULE module, DWORD flags);

// Stop: a null sound with no flags ends any sound of the process.
constexpr DWORD kStopFlags = 0;
constexpr DWORD kMemoryFlags = 0x0007;  // asynchronous, no default sound, from memory
constexpr DWORD kFileFlags = 0x00020003; // asynchronous, no default sound, a file name
static_assert(kMemoryFlags == (SND_ASYNC | SND_NODEFAULT | SND_MEMORY));
static_assert(kFileFlags == (SND_ASYNC | SND_NODEFAULT | SND_FILENAME));

class WinmmSoundPort final : public SoundPort {
public:
    explicit WinmmSoundPort(PlaySoundWFn play) : play_(play) {}

    bool playMemory(const std::uint8_t* bytes, std::size_t size) override
    {
        if (!bytes || size == 0)
            return false;
        return play_(reinterpret_cast<LPCWSTR>(bytes), nullptr, kMemoryFlags) != FALSE;
    }

    bool playFile(const std::u16string& path) override
    {
        if (path.empty())
            return false;
        return play_(reinterpret_cast<LPCWSTR>(path.c_str()), nullptr, kFileFlags) != FALSE;
    }

    bool stop() override { return play_(nullptr, nullptr, kStopFlags) != FALSE; }

private:
    PlaySoundWFn play_;
};

} // namespace

std::unique_ptr<SoundPort> openSoundPort(const SoundPortOptions&)
{
    // The module stays loaded for the life of the process: the system may still be playing from it
    // asynchronously when a port goes away.
    static HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!winmm)
        throw SoundPortUnavailable("winmm.dll could not be loaded from the system directory");
    auto play = reinterpret_cast<PlaySoundWFn>(reinterpret_cast<void*>(GetProcAddress(winmm, "PlaySoundW")));
    if (!play)
        throw SoundPortUnavailable("PlaySoundW is missing from winmm.dll");
    return std::make_unique<WinmmSoundPort>(play);
}

} // namespace quenlo::platform
