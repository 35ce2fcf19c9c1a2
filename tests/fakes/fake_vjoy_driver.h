#pragma once
// A recording stand-in for the virtual-joystick driver: four (or more) configurable devices that
// remember every value written, can refuse calls on demand, and can send force-feedback packets to
// the registered callback as the driver's own thread would.
#include "quenlo/platform/vjoy_driver.h"
#include "quenlo/platform/vjoy_feedback_packets.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::test {

class FakeVJoyDriver final : public platform::VJoyLibrary {
public:
    struct Device {
        std::int32_t status = platform::kVJoyFree;
        std::int32_t buttons = 10;
        std::int32_t hats = 1;
        // Present axes by usage: (minimum, maximum).
        std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> axes{
            {0x30, {0, 32767}}, {0x31, {0, 32767}}, {0x32, {0, 32767}},
            {0x33, {0, 32767}}, {0x34, {0, 32767}}, {0x35, {0, 32767}}};
        bool ffb = true;
        std::set<std::uint32_t> ffbEffects{0x26};
        bool acquireSucceeds = true;
        // Relinquish leaves the device owned (a driver that does not let go).
        bool keepsOwnership = false;

        // Last values written.
        std::map<std::uint32_t, std::int32_t> axisValues;
        std::map<int, bool> buttonValues;
        std::optional<std::uint32_t> hatValue;
    };

    struct Write {
        enum Kind { Axis, Button, Hat } kind;
        std::uint32_t id;
        std::uint32_t code; // usage, button number or hat number
        std::int64_t value;
    };

    explicit FakeVJoyDriver(std::u16string path = u"/opt/vjoy/vJoyInterface.dll");

    // Test controls.
    Device& device(std::uint32_t id) { return devices_[id]; }
    bool enabledAnswer = true;
    bool versionsMatch = true;
    bool pinSucceeds = true;
    std::set<std::string> missing;      // functions the library does not export
    bool refuseWrites = false;          // every SetAxis / SetBtn / SetContPov answers 0
    int refuseWriteNumber = -1;         // the write with this index (counted from 0) answers 0
    std::vector<Write> writes;          // every accepted write, in order
    int writeCalls = 0;
    int acquireCalls = 0;
    int relinquishCalls = 0;

    // Sends one packet to the registered callback, on the calling thread or on a thread of its own.
    void emit(const platform::VJoyPacketBytes& packet);
    void emitFromDriverThread(const platform::VJoyPacketBytes& packet);
    bool callbackRegistered() const;

    // VJoyLibrary
    std::u16string path() const override { return path_; }
    bool provides(std::string_view exportName) override;
    bool pin() override { return pinSucceeds; }
    bool enabled() override;
    bool driverMatch(std::uint16_t* libraryVersion, std::uint16_t* driverVersion) override;
    std::int32_t status(std::uint32_t id) override;
    std::int32_t buttonCount(std::uint32_t id) override;
    std::int32_t contPovCount(std::uint32_t id) override;
    bool axisExists(std::uint32_t id, std::uint32_t usage) override;
    bool axisMin(std::uint32_t id, std::uint32_t usage, std::int32_t* minimum) override;
    bool axisMax(std::uint32_t id, std::uint32_t usage, std::int32_t* maximum) override;
    bool acquire(std::uint32_t id) override;
    void relinquish(std::uint32_t id) override;
    bool setAxis(std::int32_t value, std::uint32_t id, std::uint32_t usage) override;
    bool setButton(bool pressed, std::uint32_t id, std::uint8_t button) override;
    bool setContPov(std::uint32_t value, std::uint32_t id, std::uint8_t hat) override;
    bool isDeviceFfb(std::uint32_t id) override;
    bool isDeviceFfbEffect(std::uint32_t id, std::uint32_t usage) override;
    void registerFeedbackCallback(platform::VJoyFeedbackCallback callback, void* userData) override;
    bool readDeviceId(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override;
    bool readType(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override;
    bool readBlockIndex(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override;
    bool readEffectReport(const platform::VJoyFeedbackPacket* p, platform::VJoyEffectReport* v) override;
    bool readConstant(const platform::VJoyFeedbackPacket* p, platform::VJoyConstantReport* v) override;
    bool readRamp(const platform::VJoyFeedbackPacket* p, platform::VJoyRampReport* v) override;
    bool readPeriodic(const platform::VJoyFeedbackPacket* p, platform::VJoyPeriodicReport* v) override;
    bool readEnvelope(const platform::VJoyFeedbackPacket* p, platform::VJoyEnvelopeReport* v) override;
    bool readEffectOperation(const platform::VJoyFeedbackPacket* p, platform::VJoyEffectOperation* v) override;
    bool readDeviceControl(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override;
    bool readDeviceGain(const platform::VJoyFeedbackPacket* p, std::uint8_t* v) override;
    bool readNewEffect(const platform::VJoyFeedbackPacket* p, platform::VJoyNewEffect* v) override;

private:
    void need(const char* exportName) const;
    Device* find(std::uint32_t id);
    bool acceptWrite(Write write);

    std::u16string path_;
    std::map<std::uint32_t, Device> devices_;
    mutable std::mutex callbackMutex_;
    platform::VJoyFeedbackCallback callback_ = nullptr;
    void* callbackData_ = nullptr;
};

// Finds the fake at the places it was put.
class FakeVJoyLoader final : public platform::VJoyLoader {
public:
    std::vector<std::u16string> places;
    std::set<std::u16string> presentAt;
    // What open() gives for a path (nothing when absent).
    std::map<std::u16string, std::shared_ptr<platform::VJoyLibrary>> libraries;
    std::vector<std::u16string> opened;

    std::vector<std::u16string> candidates() override { return places; }
    bool present(const std::u16string& path) override { return presentAt.count(path) != 0; }
    std::shared_ptr<platform::VJoyLibrary> open(const std::u16string& path) override;

    // Installs `driver` as the only place.
    void install(const std::shared_ptr<FakeVJoyDriver>& driver);
};

} // namespace quenlo::test
