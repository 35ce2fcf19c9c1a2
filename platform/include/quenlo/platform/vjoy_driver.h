#pragma once
// The virtual-joystick driver's client library, opened from a file path at run time and bound by
// function name. The game-controller output and the force-feedback bridge both talk to the
// driver through this interface and nothing else, so a substitute with the same calls (the Linux
// uinput driver, a recording fake in the tests) can take the Windows driver's place.
//
// Windows: the driver's own client library, vJoyInterface.dll. Linux: game controllers made with
// uinput, found at /dev/uinput when that node is writable.
//
// Calls are synchronous. A function that the opened library does not export fails the call that
// needs it with VJoyMissingFunction.
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::platform {

class VJoyMissingFunction : public std::runtime_error {
public:
    explicit VJoyMissingFunction(const std::string& exportName)
        : std::runtime_error("vJoy function missing: " + exportName)
    {
    }
};

// Device status answers of status().
enum VJoyDeviceStatus : std::int32_t {
    kVJoyOwned = 0,   // acquired by this process
    kVJoyFree = 1,
    kVJoyBusy = 2,    // acquired by another process
    kVJoyMissing = 3, // not configured
    kVJoyUnknown = 4,
};

// One force-feedback packet as the driver hands it to the feedback callback: the size of the
// report bytes, the request that carried them and the bytes themselves (owned by the driver, valid
// during the callback only).
struct VJoyFeedbackPacket {
    std::uint32_t size;
    std::uint32_t command;
    const std::uint8_t* data;
};

// Requests that carry force-feedback reports.
constexpr std::uint32_t kVJoyWriteReportCommand = 0xB000F;
constexpr std::uint32_t kVJoySetFeatureCommand = 0xB0191;

using VJoyFeedbackCallback = void (*)(const VJoyFeedbackPacket* packet, void* userData);

// What the packet readers give back: the fields the force-feedback model uses. The signed values
// (constant magnitude, ramp start and end, periodic offset) are the raw 32-bit fields, in which the
// driver may carry a 16-bit two's complement value.
struct VJoyEffectReport {
    std::uint8_t blockIndex = 0;
    std::uint32_t effectType = 0;
    std::uint16_t duration = 0;
    std::uint16_t startDelay = 0;
    std::uint8_t gain = 0;
    std::uint8_t triggerButton = 0;
};
struct VJoyConstantReport {
    std::uint8_t blockIndex = 0;
    std::int32_t magnitude = 0;
};
struct VJoyRampReport {
    std::uint8_t blockIndex = 0;
    std::int32_t start = 0;
    std::int32_t end = 0;
};
struct VJoyPeriodicReport {
    std::uint8_t blockIndex = 0;
    std::uint32_t magnitude = 0;
    std::int32_t offset = 0;
};
struct VJoyEnvelopeReport {
    std::uint8_t blockIndex = 0;
    std::uint32_t attackLevel = 0;
    std::uint32_t fadeLevel = 0;
    std::uint32_t attackTime = 0;
    std::uint32_t fadeTime = 0;
};
struct VJoyEffectOperation {
    std::uint8_t blockIndex = 0;
    std::uint32_t operation = 0;
    std::uint8_t loopCount = 0;
};
struct VJoyNewEffect {
    std::uint32_t effectType = 0;
    std::uint32_t blockIndex = 0;
};

class VJoyLibrary {
public:
    virtual ~VJoyLibrary() = default;

    // The absolute path the library was opened from.
    virtual std::u16string path() const = 0;
    // Whether the library exports a function of this name.
    virtual bool provides(std::string_view exportName) = 0;
    // Keeps the library loaded for the rest of the process's life. False when that failed.
    virtual bool pin() = 0;

    // Device access ("vJoyEnabled", "DriverMatch", "GetVJDStatus", ...). Device ids are 1 to 16.
    virtual bool enabled() = 0;
    virtual bool driverMatch(std::uint16_t* libraryVersion, std::uint16_t* driverVersion) = 0;
    virtual std::int32_t status(std::uint32_t id) = 0;
    virtual std::int32_t buttonCount(std::uint32_t id) = 0;
    virtual std::int32_t contPovCount(std::uint32_t id) = 0;
    virtual bool axisExists(std::uint32_t id, std::uint32_t usage) = 0;
    virtual bool axisMin(std::uint32_t id, std::uint32_t usage, std::int32_t* minimum) = 0;
    virtual bool axisMax(std::uint32_t id, std::uint32_t usage, std::int32_t* maximum) = 0;
    virtual bool acquire(std::uint32_t id) = 0;
    virtual void relinquish(std::uint32_t id) = 0;
    virtual bool setAxis(std::int32_t value, std::uint32_t id, std::uint32_t usage) = 0;
    virtual bool setButton(bool pressed, std::uint32_t id, std::uint8_t button) = 0;
    // Hundredths of a degree clockwise from up, or 0xFFFFFFFF for centred.
    virtual bool setContPov(std::uint32_t value, std::uint32_t id, std::uint8_t hat) = 0;

    // Force feedback ("IsDeviceFfb", "IsDeviceFfbEffect", "FfbRegisterGenCB").
    virtual bool isDeviceFfb(std::uint32_t id) = 0;
    virtual bool isDeviceFfbEffect(std::uint32_t id, std::uint32_t effectUsage) = 0;
    // The callback runs on the driver's own thread.
    virtual void registerFeedbackCallback(VJoyFeedbackCallback callback, void* userData) = 0;

    // Packet readers ("Ffb_h_DeviceID" ... "Ffb_h_CreateNewEffect"): true when the packet held the
    // report and the outputs were written.
    virtual bool readDeviceId(const VJoyFeedbackPacket* packet, std::uint32_t* id) = 0;
    virtual bool readType(const VJoyFeedbackPacket* packet, std::uint32_t* type) = 0;
    virtual bool readBlockIndex(const VJoyFeedbackPacket* packet, std::uint32_t* index) = 0;
    virtual bool readEffectReport(const VJoyFeedbackPacket* packet, VJoyEffectReport* out) = 0;
    virtual bool readConstant(const VJoyFeedbackPacket* packet, VJoyConstantReport* out) = 0;
    virtual bool readRamp(const VJoyFeedbackPacket* packet, VJoyRampReport* out) = 0;
    virtual bool readPeriodic(const VJoyFeedbackPacket* packet, VJoyPeriodicReport* out) = 0;
    virtual bool readEnvelope(const VJoyFeedbackPacket* packet, VJoyEnvelopeReport* out) = 0;
    virtual bool readEffectOperation(const VJoyFeedbackPacket* packet, VJoyEffectOperation* out) = 0;
    virtual bool readDeviceControl(const VJoyFeedbackPacket* packet, std::uint32_t* control) = 0;
    virtual bool readDeviceGain(const VJoyFeedbackPacket* packet, std::uint8_t* gain) = 0;
    virtual bool readNewEffect(const VJoyFeedbackPacket* packet, VJoyNewEffect* out) = 0;
};

// Export names of the fifteen feedback functions that the force-feedback bridge needs, in the
// order it resolves them.
inline constexpr std::array<std::string_view, 15> kVJoyFeedbackExports{
    "IsDeviceFfb", "IsDeviceFfbEffect", "FfbRegisterGenCB",
    "Ffb_h_DeviceID", "Ffb_h_Type", "Ffb_h_EffectBlockIndex", "Ffb_h_Eff_Report", "Ffb_h_Eff_Constant",
    "Ffb_h_Eff_Ramp", "Ffb_h_Eff_Period", "Ffb_h_Eff_Envlp", "Ffb_h_EffOp", "Ffb_h_DevCtrl",
    "Ffb_h_DevGain", "Ffb_h_CreateNewEffect"};

// Where the process finds and opens the client library.
class VJoyLoader {
public:
    virtual ~VJoyLoader() = default;
    // Places the library may be, in the order they are tried (absolute paths).
    virtual std::vector<std::u16string> candidates() = 0;
    // Whether the library is present at that place.
    virtual bool present(const std::u16string& path) = 0;
    // Opens the library at an absolute path; its own dependencies are searched only in its folder
    // and in the system folder. Nothing when it cannot be opened.
    virtual std::shared_ptr<VJoyLibrary> open(const std::u16string& path) = 0;
};

// The loader of the real driver on this system.
VJoyLoader& systemVJoyLoader();

// Whether a library path is an absolute local path of this system: a drive path ("C:\...") on
// Windows, a path from the root ("/...") elsewhere. Relative and network paths are not.
bool isAbsoluteLocalPath(std::u16string_view path);

// A function exported by the running program itself, or nullptr.
void* ownExport(const char* name);

} // namespace quenlo::platform
