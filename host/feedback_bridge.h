#pragma once
// The force-feedback model behind the feedback exports. Games create, start, stop and free
// effects on the virtual controllers; the driver hands those reports to one callback on its own
// thread; the model keeps the effects per controller slot and turns them, with the time, into one
// rumble strength from 0 to 1 that the owner of a slot polls.
//
// The process has one bridge (process()), created on first use and never destroyed, as the driver
// keeps calling its callback for the life of the process. Other instances exist for tests. One
// mutex serialises every call and the callback. No call throws.
#include "quenlo/platform/vjoy_driver.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quenlo::host {

class FeedbackBridge {
public:
    // Milliseconds of a monotonic tick count.
    using TickSource = std::function<std::uint64_t()>;

    static constexpr int kSlots = 4;
    static constexpr int kMaxBlockIndex = 100;
    static constexpr std::uint16_t kEndlessDuration = 65535;
    static constexpr std::uint8_t kEndlessLoops = 255;

    FeedbackBridge(platform::VJoyLoader& loader, TickSource ticks);
    FeedbackBridge(const FeedbackBridge&) = delete;
    FeedbackBridge& operator=(const FeedbackBridge&) = delete;

    // The bridge of the running program: the system's driver loader and tick count.
    static FeedbackBridge& process();

    // The export contracts: 1 or a token on success, 0 (0.0, nothing) on any failure.
    std::int32_t initialize(const char16_t* path) noexcept;
    std::int32_t supports(std::int32_t slot) noexcept;
    std::uint32_t attach(std::int32_t slot) noexcept;
    std::int32_t allow(std::int32_t slot, std::uint32_t token, std::int32_t allow) noexcept;
    double poll(std::int32_t slot, std::uint32_t token) noexcept;
    void detach(std::int32_t slot, std::uint32_t token) noexcept;

    // One driver packet (the feedback callback's work).
    void onPacket(const platform::VJoyFeedbackPacket* packet) noexcept;

    // Whether an effect is playing now, for diagnostics and tests.
    bool effectPlaying(std::int32_t slot, int blockIndex) const noexcept;

private:
    enum class Kind { None = 0, Constant = 1, Ramp = 2, Periodic = 3 };

    struct Effect {
        Kind kind = Kind::None;
        bool defined = false;
        bool playing = false;
        bool constantSet = false;
        bool rampSet = false;
        bool periodicSet = false;
        std::uint16_t duration = 0;
        std::uint16_t startDelay = 0;
        std::uint8_t gain = 255;
        std::uint8_t triggerButton = 0;
        std::uint8_t loopCount = 1;
        std::uint64_t startTime = 0;
        std::int32_t constantMagnitude = 0;
        std::int32_t rampStart = 0;
        std::int32_t rampEnd = 0;
        std::int32_t periodicOffset = 0;
        std::uint32_t periodicMagnitude = 0;
        std::uint32_t attackLevel = 10000;
        std::uint32_t fadeLevel = 10000;
        std::uint32_t attackTime = 0;
        std::uint32_t fadeTime = 0;
    };

    struct Slot {
        std::uint32_t owner = 0;
        bool allowed = false;
        bool actuatorsEnabled = true;
        bool paused = false;
        std::uint8_t deviceGain = 255;
        std::uint64_t pauseTime = 0;
        std::array<Effect, kMaxBlockIndex + 1> effects{};
    };

    static void feedbackCallback(const platform::VJoyFeedbackPacket* packet, void* userData);

    bool supportsLocked(std::int32_t slot);
    void handlePacketLocked(const platform::VJoyFeedbackPacket* packet, std::uint64_t now);
    void handleSlotPacketLocked(Slot& slot, std::uint32_t type, const platform::VJoyFeedbackPacket* packet,
                                std::uint64_t now);
    static void resetSlot(Slot& slot);
    static void stopSlot(Slot& slot);
    void stopAllSlots();
    static Kind kindOf(std::uint32_t effectType);
    static bool validBlock(std::uint32_t index) { return index >= 1 && index <= kMaxBlockIndex; }
    static bool startable(const Slot& slot, const Effect& effect, std::uint8_t loopCount);
    static double effectValue(Effect& effect, const Slot& slot, std::uint64_t now);

    platform::VJoyLoader& loader_;
    TickSource ticks_;
    mutable std::mutex mutex_;
    std::array<Slot, kSlots> slots_{};
    std::uint32_t tokenCounter_ = 0;
    std::shared_ptr<platform::VJoyLibrary> library_;
    std::u16string libraryPath_;
};

} // namespace quenlo::host
