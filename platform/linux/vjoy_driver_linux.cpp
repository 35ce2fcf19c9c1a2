// The virtual-joystick driver on Linux: up to four uinput game controllers (six absolute axes,
// ten buttons, one hat) that accept force-feedback effects from games. A controller exists while
// this process holds it (acquire to relinquish); each one has a thread that answers the kernel's
// effect uploads and erasures and hands the resulting packets to the registered feedback callback.
// The driver is there when /dev/uinput is writable.
#include "quenlo/platform/uinput_feedback.h"
#include "quenlo/platform/vjoy_driver.h"
#include "quenlo/platform/vjoy_feedback_packets.h"
#include "utf16_text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quenlo::platform {

namespace {

constexpr char kUinputNode[] = "/dev/uinput";
constexpr char16_t kUinputNode16[] = u"/dev/uinput";
constexpr int kDevices = 4;
constexpr std::int32_t kAxisMin = 0;
constexpr std::int32_t kAxisMax = 32767;
constexpr std::uint16_t kDriverVersion = 0x0100;
constexpr std::uint16_t kVendorId = 0x1209;  // pid.codes open-source vendor id
constexpr std::uint16_t kProductId = 0x5150; // one product id for all four controllers
constexpr char kDeviceNamePrefix[] = "Quenlo Virtual Controller ";

// vJoy buttons 1 to 10: A, B, X, Y, left and right shoulder, back, start, stick presses.
constexpr std::array<int, 10> kButtonCodes{BTN_SOUTH, BTN_EAST, BTN_WEST, BTN_NORTH, BTN_TL,
                                           BTN_TR, BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR};

int axisCode(std::uint32_t usage)
{
    switch (usage) {
    case 0x30:
        return ABS_X;
    case 0x31:
        return ABS_Y;
    case 0x32:
        return ABS_Z;
    case 0x33:
        return ABS_RX;
    case 0x34:
        return ABS_RY;
    case 0x35:
        return ABS_RZ;
    default:
        return -1;
    }
}

constexpr std::array<std::uint32_t, 6> kAxisUsages{0x30, 0x31, 0x32, 0x33, 0x34, 0x35};
constexpr std::array<std::uint32_t, 7> kEffectUsages{0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34};

const std::set<std::string_view>& exportNames()
{
    static const std::set<std::string_view> names = [] {
        std::set<std::string_view> s{"vJoyEnabled", "DriverMatch", "GetVJDStatus", "GetVJDButtonNumber",
                                     "GetVJDContPovNumber", "GetVJDAxisExist", "GetVJDAxisMin", "GetVJDAxisMax",
                                     "AcquireVJD", "RelinquishVJD", "SetAxis", "SetBtn", "SetContPov"};
        s.insert(kVJoyFeedbackExports.begin(), kVJoyFeedbackExports.end());
        return s;
    }();
    return names;
}


bool uinputWritable()
{
    struct stat st{};
    return ::stat(kUinputNode, &st) == 0 && S_ISCHR(st.st_mode) && ::access(kUinputNode, W_OK) == 0;
}

class UinputVJoyLibrary final : public VJoyLibrary {
public:
    ~UinputVJoyLibrary() override
    {
        for (std::uint32_t id = 1; id <= kDevices; ++id)
            relinquish(id);
    }

    std::u16string path() const override { return kUinputNode16; }
    bool provides(std::string_view exportName) override { return exportNames().count(exportName) != 0; }
    bool pin() override { return true; }

    bool enabled() override { return uinputWritable(); }
    bool driverMatch(std::uint16_t* libraryVersion, std::uint16_t* driverVersion) override
    {
        if (libraryVersion != nullptr)
            *libraryVersion = kDriverVersion;
        if (driverVersion != nullptr)
            *driverVersion = kDriverVersion;
        return true;
    }
    std::int32_t status(std::uint32_t id) override
    {
        if (!validId(id))
            return kVJoyMissing;
        std::lock_guard lock(mutex_);
        return devices_[id - 1] ? kVJoyOwned : kVJoyFree;
    }
    std::int32_t buttonCount(std::uint32_t id) override
    {
        return validId(id) ? static_cast<std::int32_t>(kButtonCodes.size()) : 0;
    }
    std::int32_t contPovCount(std::uint32_t id) override { return validId(id) ? 1 : 0; }
    bool axisExists(std::uint32_t id, std::uint32_t usage) override { return validId(id) && axisCode(usage) >= 0; }
    bool axisMin(std::uint32_t id, std::uint32_t usage, std::int32_t* minimum) override
    {
        if (!axisExists(id, usage) || minimum == nullptr)
            return false;
        *minimum = kAxisMin;
        return true;
    }
    bool axisMax(std::uint32_t id, std::uint32_t usage, std::int32_t* maximum) override
    {
        if (!axisExists(id, usage) || maximum == nullptr)
            return false;
        *maximum = kAxisMax;
        return true;
    }

    bool acquire(std::uint32_t id) override
    {
        if (!validId(id))
            return false;
        std::lock_guard lock(mutex_);
        if (devices_[id - 1])
            return false;
        auto device = Device::create(id);
        if (!device)
            return false;
        device->startReader(this);
        devices_[id - 1] = std::move(device);
        return true;
    }

    void relinquish(std::uint32_t id) override
    {
        if (!validId(id))
            return;
        std::unique_ptr<Device> device;
        {
            std::lock_guard lock(mutex_);
            device = std::move(devices_[id - 1]);
        }
        // The reader may be inside the feedback callback; it is stopped outside our lock.
        device.reset();
    }

    bool setAxis(std::int32_t value, std::uint32_t id, std::uint32_t usage) override
    {
        const int code = axisCode(usage);
        if (code < 0 || value < kAxisMin || value > kAxisMax)
            return false;
        return emit(id, {{EV_ABS, code, value}});
    }
    bool setButton(bool pressed, std::uint32_t id, std::uint8_t button) override
    {
        if (button < 1 || button > kButtonCodes.size())
            return false;
        return emit(id, {{EV_KEY, kButtonCodes[button - 1u], pressed ? 1 : 0}});
    }
    bool setContPov(std::uint32_t value, std::uint32_t id, std::uint8_t hat) override
    {
        if (hat != 1)
            return false;
        int x = 0;
        int y = 0;
        if (value != 0xFFFFFFFFu) {
            if (value > 35999)
                return false;
            // Eight directions, clockwise from up.
            static constexpr std::array<std::pair<int, int>, 8> directions{
                {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}}};
            const auto sector = ((value + 2250) / 4500) % 8;
            x = directions[sector].first;
            y = directions[sector].second;
        }
        return emit(id, {{EV_ABS, ABS_HAT0X, x}, {EV_ABS, ABS_HAT0Y, y}});
    }

    bool isDeviceFfb(std::uint32_t id) override { return validId(id); }
    bool isDeviceFfbEffect(std::uint32_t id, std::uint32_t usage) override
    {
        return validId(id) && std::find(kEffectUsages.begin(), kEffectUsages.end(), usage) != kEffectUsages.end();
    }
    void registerFeedbackCallback(VJoyFeedbackCallback callback, void* userData) override
    {
        std::lock_guard lock(callbackMutex_);
        callback_ = callback;
        callbackData_ = userData;
    }

    bool readDeviceId(const VJoyFeedbackPacket* p, std::uint32_t* v) override { return vjoy_packets::readDeviceId(p, v); }
    bool readType(const VJoyFeedbackPacket* p, std::uint32_t* v) override { return vjoy_packets::readType(p, v); }
    bool readBlockIndex(const VJoyFeedbackPacket* p, std::uint32_t* v) override
    {
        return vjoy_packets::readBlockIndex(p, v);
    }
    bool readEffectReport(const VJoyFeedbackPacket* p, VJoyEffectReport* v) override
    {
        return vjoy_packets::readEffectReport(p, v);
    }
    bool readConstant(const VJoyFeedbackPacket* p, VJoyConstantReport* v) override
    {
        return vjoy_packets::readConstant(p, v);
    }
    bool readRamp(const VJoyFeedbackPacket* p, VJoyRampReport* v) override { return vjoy_packets::readRamp(p, v); }
    bool readPeriodic(const VJoyFeedbackPacket* p, VJoyPeriodicReport* v) override
    {
        return vjoy_packets::readPeriodic(p, v);
    }
    bool readEnvelope(const VJoyFeedbackPacket* p, VJoyEnvelopeReport* v) override
    {
        return vjoy_packets::readEnvelope(p, v);
    }
    bool readEffectOperation(const VJoyFeedbackPacket* p, VJoyEffectOperation* v) override
    {
        return vjoy_packets::readEffectOperation(p, v);
    }
    bool readDeviceControl(const VJoyFeedbackPacket* p, std::uint32_t* v) override
    {
        return vjoy_packets::readDeviceControl(p, v);
    }
    bool readDeviceGain(const VJoyFeedbackPacket* p, std::uint8_t* v) override
    {
        return vjoy_packets::readDeviceGain(p, v);
    }
    bool readNewEffect(const VJoyFeedbackPacket* p, VJoyNewEffect* v) override
    {
        return vjoy_packets::readNewEffect(p, v);
    }

private:
    struct Event {
        int type;
        int code;
        int value;
    };

    class Device {
    public:
        static std::unique_ptr<Device> create(std::uint32_t id)
        {
            const int fd = ::open(kUinputNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return nullptr;
            auto device = std::unique_ptr<Device>(new Device(id, fd));
            if (!device->setUp())
                return nullptr;
            return device;
        }

        ~Device()
        {
            if (reader_.joinable()) {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
                reader_.join();
            }
            if (created_)
                ::ioctl(fd_, UI_DEV_DESTROY);
            ::close(fd_);
            if (stopFd_ >= 0)
                ::close(stopFd_);
        }

        void startReader(UinputVJoyLibrary* owner)
        {
            reader_ = std::thread([this, owner] { readLoop(owner); });
        }

        bool write(std::initializer_list<Event> events)
        {
            for (const auto& e : events) {
                if (!writeEvent(e.type, e.code, e.value))
                    return false;
            }
            return writeEvent(EV_SYN, SYN_REPORT, 0);
        }

    private:
        Device(std::uint32_t id, int fd) : id_(static_cast<std::uint8_t>(id)), fd_(fd)
        {
            stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }

        bool setUp()
        {
            if (stopFd_ < 0)
                return false;
            bool ok = ::ioctl(fd_, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd_, UI_SET_EVBIT, EV_ABS) == 0
                && ::ioctl(fd_, UI_SET_EVBIT, EV_FF) == 0 && ::ioctl(fd_, UI_SET_EVBIT, EV_SYN) == 0;
            for (int code : kButtonCodes)
                ok = ok && ::ioctl(fd_, UI_SET_KEYBIT, code) == 0;
            for (auto usage : kAxisUsages)
                ok = ok && setUpAxis(axisCode(usage), kAxisMin, kAxisMax);
            ok = ok && setUpAxis(ABS_HAT0X, -1, 1) && setUpAxis(ABS_HAT0Y, -1, 1);
            for (int effect : {FF_CONSTANT, FF_RAMP, FF_PERIODIC, FF_SQUARE, FF_TRIANGLE, FF_SINE, FF_SAW_UP,
                               FF_SAW_DOWN, FF_RUMBLE, FF_GAIN})
                ok = ok && ::ioctl(fd_, UI_SET_FFBIT, effect) == 0;
            if (!ok)
                return false;
            uinput_setup setup{};
            setup.id.bustype = BUS_VIRTUAL;
            setup.id.vendor = kVendorId;
            setup.id.product = kProductId;
            setup.id.version = kDriverVersion;
            std::snprintf(setup.name, sizeof setup.name, "%s%u", kDeviceNamePrefix, static_cast<unsigned>(id_));
            setup.ff_effects_max = kUinputEffectSlots;
            if (::ioctl(fd_, UI_DEV_SETUP, &setup) != 0 || ::ioctl(fd_, UI_DEV_CREATE) != 0)
                return false;
            created_ = true;
            return true;
        }

        bool setUpAxis(int code, int minimum, int maximum)
        {
            uinput_abs_setup axis{};
            axis.code = static_cast<std::uint16_t>(code);
            axis.absinfo.minimum = minimum;
            axis.absinfo.maximum = maximum;
            axis.absinfo.value = code == ABS_HAT0X || code == ABS_HAT0Y ? 0 : minimum;
            return ::ioctl(fd_, UI_SET_ABSBIT, code) == 0 && ::ioctl(fd_, UI_ABS_SETUP, &axis) == 0;
        }

        bool writeEvent(int type, int code, int value)
        {
            input_event event{};
            event.type = static_cast<std::uint16_t>(type);
            event.code = static_cast<std::uint16_t>(code);
            event.value = value;
            for (;;) {
                const auto n = ::write(fd_, &event, sizeof event);
                if (n == static_cast<ssize_t>(sizeof event))
                    return true;
                if (n < 0 && errno == EINTR)
                    continue;
                return false;
            }
        }

        void readLoop(UinputVJoyLibrary* owner)
        {
            for (;;) {
                pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0)
                    return;
                input_event events[16];
                const auto n = ::read(fd_, events, sizeof events);
                if (n <= 0)
                    continue;
                for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i)
                    handle(owner, events[i]);
            }
        }

        void handle(UinputVJoyLibrary* owner, const input_event& event)
        {
            if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
                uinput_ff_upload upload{};
                upload.request_id = static_cast<std::uint32_t>(event.value);
                if (::ioctl(fd_, UI_BEGIN_FF_UPLOAD, &upload) != 0)
                    return;
                const auto packets = uinputUploadPackets(id_, upload.effect, upload.old.type == 0);
                upload.retval = packets.empty() ? -EINVAL : 0;
                for (const auto& packet : packets)
                    owner->deliver(packet);
                ::ioctl(fd_, UI_END_FF_UPLOAD, &upload);
            } else if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
                uinput_ff_erase erase{};
                erase.request_id = static_cast<std::uint32_t>(event.value);
                if (::ioctl(fd_, UI_BEGIN_FF_ERASE, &erase) != 0)
                    return;
                owner->deliver(uinputErasePacket(id_, static_cast<int>(erase.effect_id)));
                erase.retval = 0;
                ::ioctl(fd_, UI_END_FF_ERASE, &erase);
            } else if (auto packet = uinputFeedbackEventPacket(id_, event)) {
                owner->deliver(*packet);
            }
        }

        std::uint8_t id_;
        int fd_;
        int stopFd_ = -1;
        bool created_ = false;
        std::thread reader_;
    };

    static bool validId(std::uint32_t id) { return id >= 1 && id <= kDevices; }

    bool emit(std::uint32_t id, std::initializer_list<Event> events)
    {
        if (!validId(id))
            return false;
        std::lock_guard lock(mutex_);
        auto& device = devices_[id - 1];
        return device && device->write(events);
    }

    void deliver(const VJoyPacketBytes& bytes)
    {
        VJoyFeedbackCallback callback = nullptr;
        void* data = nullptr;
        {
            std::lock_guard lock(callbackMutex_);
            callback = callback_;
            data = callbackData_;
        }
        if (callback != nullptr) {
            const auto record = bytes.record();
            callback(&record, data);
        }
    }

    std::mutex mutex_;
    std::array<std::unique_ptr<Device>, kDevices> devices_;
    std::mutex callbackMutex_;
    VJoyFeedbackCallback callback_ = nullptr;
    void* callbackData_ = nullptr;
};

class LinuxVJoyLoader final : public VJoyLoader {
public:
    std::vector<std::u16string> candidates() override { return {kUinputNode16}; }
    bool present(const std::u16string& path) override { return toUtf8(path) == kUinputNode && uinputWritable(); }
    std::shared_ptr<VJoyLibrary> open(const std::u16string& path) override
    {
        if (!present(path))
            return nullptr;
        // One driver per process, as the real driver is one per system; it lives as long as the
        // process, since the feedback bridge keeps it pinned.
        static auto* const library = new std::shared_ptr<VJoyLibrary>(std::make_shared<UinputVJoyLibrary>());
        return *library;
    }
};

} // namespace

VJoyLoader& systemVJoyLoader()
{
    static LinuxVJoyLoader loader;
    return loader;
}

bool isAbsoluteLocalPath(std::u16string_view path)
{
    return !path.empty() && path.front() == u'/';
}

void* ownExport(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return ::dlsym(RTLD_DEFAULT, name);
}

} // namespace quenlo::platform
