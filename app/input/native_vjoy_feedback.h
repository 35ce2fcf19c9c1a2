#pragma once
// The host program's force-feedback exports, bound by name in our own process. They keep, per
// controller slot, the rumble level that games ask for; this binding checks what goes in and what
// comes out, so a misbehaving bridge can only answer "no feedback".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quenlo::input {

class NativeVJoyFeedback {
public:
    using InitializeFn = std::int32_t (*)(const char16_t* path);
    using SupportsFn = std::int32_t (*)(std::int32_t slot);
    using AttachFn = std::uint32_t (*)(std::int32_t slot);
    using AllowFn = std::int32_t (*)(std::int32_t slot, std::uint32_t token, std::int32_t allow);
    using PollFn = double (*)(std::int32_t slot, std::uint32_t token);
    using DetachFn = void (*)(std::int32_t slot, std::uint32_t token);
    // Finds an exported function of the running program by name (nullptr when absent).
    using ExportResolver = std::function<void*(const char* name)>;

    static constexpr int kSlots = 4;

    // Binds the six exports and initialises the bridge with the client library's absolute path.
    // Nothing when an export is missing, the bridge refuses or anything fails.
    static std::optional<NativeVJoyFeedback> tryLoad(const std::u16string& libraryPath, const ExportResolver& resolve);
    // The same, with the running program's own exports.
    static std::optional<NativeVJoyFeedback> tryLoad(const std::u16string& libraryPath);

    bool supports(int slot) const;
    // The owner token, 0 when refused.
    std::uint32_t attach(int slot) const;
    bool allow(int slot, std::uint32_t token, bool allowed) const;
    // 0 to 1; 0 for a refused call or a level that is not a number.
    double poll(int slot, std::uint32_t token) const;
    void detach(int slot, std::uint32_t token) const;

private:
    NativeVJoyFeedback() = default;
    static bool validSlot(int slot) { return slot >= 0 && slot < kSlots; }

    SupportsFn supports_ = nullptr;
    AttachFn attach_ = nullptr;
    AllowFn allow_ = nullptr;
    PollFn poll_ = nullptr;
    DetachFn detach_ = nullptr;
};

} // namespace quenlo::input
