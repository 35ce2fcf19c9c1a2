#pragma once
// The operating system's keyboard and mouse injection. The records are the Windows 64-bit INPUT
// layout (40 bytes, little-endian), so the Windows side hands them to SendInput unchanged and the
// logic that builds them is the same everywhere; other systems translate each record into their
// own injection (on Linux: XTest on the X display). Plain C++ so the Win32 side builds with the
// cross compiler.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quenlo::platform {

// Record types.
inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// mouseData of an X-button record.
inline constexpr std::uint32_t kXButton1 = 1; // back
inline constexpr std::uint32_t kXButton2 = 2; // forward
// One wheel notch in wheel units.
inline constexpr std::int32_t kWheelDelta = 120;
// Absolute coordinates span 0..65535 over the screen (or the virtual desktop).
inline constexpr std::int32_t kAbsoluteRange = 65536;

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// Size of one record; the size argument of sendInput must be this.
inline constexpr std::int32_t kNativeInputSize = 40;

// One input record: 40 zero-initialised bytes in the Windows x64 INPUT layout. Fields not set
// stay 0 (the system then supplies the time stamp).
class alignas(8) NativeInput {
public:
    NativeInput() = default;

    static NativeInput mouse(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags)
    {
        NativeInput r;
        r.put<std::uint32_t>(0, kInputMouse);
        r.put<std::int32_t>(8, dx);
        r.put<std::int32_t>(12, dy);
        r.put<std::uint32_t>(16, mouseData);
        r.put<std::uint32_t>(20, flags);
        return r;
    }
    static NativeInput keyboard(std::uint16_t virtualKey, std::uint16_t scanCode, std::uint32_t flags)
    {
        NativeInput r;
        r.put<std::uint32_t>(0, kInputKeyboard);
        r.put<std::uint16_t>(8, virtualKey);
        r.put<std::uint16_t>(10, scanCode);
        r.put<std::uint32_t>(12, flags);
        return r;
    }

    std::uint32_t type() const { return get<std::uint32_t>(0); }
    // Mouse fields (meaningful when type() is kInputMouse).
    std::int32_t mouseDx() const { return get<std::int32_t>(8); }
    std::int32_t mouseDy() const { return get<std::int32_t>(12); }
    std::uint32_t mouseData() const { return get<std::uint32_t>(16); }
    std::uint32_t mouseFlags() const { return get<std::uint32_t>(20); }
    std::uint32_t mouseTime() const { return get<std::uint32_t>(24); }
    std::uint64_t mouseExtraInfo() const { return get<std::uint64_t>(32); }
    // Keyboard fields (meaningful when type() is kInputKeyboard).
    std::uint16_t virtualKey() const { return get<std::uint16_t>(8); }
    std::uint16_t scanCode() const { return get<std::uint16_t>(10); }
    std::uint32_t keyFlags() const { return get<std::uint32_t>(12); }
    std::uint32_t keyTime() const { return get<std::uint32_t>(16); }
    std::uint64_t keyExtraInfo() const { return get<std::uint64_t>(24); }

    const std::array<std::uint8_t, kNativeInputSize>& bytes() const { return bytes_; }
    std::array<std::uint8_t, kNativeInputSize>& bytes() { return bytes_; }

    friend bool operator==(const NativeInput&, const NativeInput&) = default;

private:
    // Little-endian field access independent of the host's byte order.
    template <typename T>
    void put(std::size_t offset, T value)
    {
        using U = std::make_unsigned_t<T>;
        auto u = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes_[offset + i] = static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF);
    }
    template <typename T>
    T get(std::size_t offset) const
    {
        using U = std::make_unsigned_t<T>;
        U u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            u = static_cast<U>(u | (static_cast<U>(bytes_[offset + i]) << (8 * i)));
        return static_cast<T>(u);
    }

    std::array<std::uint8_t, kNativeInputSize> bytes_{};
};
static_assert(sizeof(NativeInput) == kNativeInputSize);

// The system input facility could not be reached (Windows: a user32 function is missing; Linux:
// no X display or no XTest extension).
class InputPortUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InputPort {
public:
    virtual ~InputPort() = default;
    // Injects `count` records in order; `size` must be kNativeInputSize. Answers the number of
    // records the system inserted (0 when it refused them, for example on the secure desktop).
    virtual std::uint32_t sendInput(std::uint32_t count, const NativeInput* inputs, std::int32_t size) = 0;
    // The asynchronous state of a virtual key or mouse button: bit 0x8000 (a negative value) is
    // set while it is down now.
    virtual std::int16_t asyncKeyState(std::int32_t virtualKey) = 0;
    // Whether injected input reaches the interactive user's desktop now.
    virtual bool interactiveDesktop() = 0;
};

// A new connection to the system input facility. Throws InputPortUnavailable.
std::unique_ptr<InputPort> openSystemInputPort();

// The process's shared system input port, opened on first use; a connection that was lost is
// opened again on the next call. Thread-safe. Throws InputPortUnavailable.
std::shared_ptr<InputPort> systemInputPort();

// Whether the interactive console desktop is the input desktop now: on Windows an active session
// on winsta0\default (not the secure desktop, not disconnected); on Linux the X display of the
// shared input port is open. Never throws; any thread.
bool isInteractiveConsoleDesktop();

} // namespace quenlo::platform
