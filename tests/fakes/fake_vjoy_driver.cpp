#include "fakes/fake_vjoy_driver.h"

#include <thread>

namespace quenlo::test {

namespace packets = platform::vjoy_packets;

FakeVJoyDriver::FakeVJoyDriver(std::u16string path) : path_(std::move(path))
{
    for (std::uint32_t id = 1; id <= 4; ++id)
        devices_[id] = Device{};
}

void FakeVJoyDriver::need(const char* exportName) const
{
    if (missing.count(exportName) != 0)
        throw platform::VJoyMissingFunction(exportName);
}

FakeVJoyDriver::Device* FakeVJoyDriver::find(std::uint32_t id)
{
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

bool FakeVJoyDriver::provides(std::string_view exportName)
{
    return missing.count(std::string(exportName)) == 0;
}

bool FakeVJoyDriver::enabled()
{
    need("vJoyEnabled");
    return enabledAnswer;
}

bool FakeVJoyDriver::driverMatch(std::uint16_t* libraryVersion, std::uint16_t* driverVersion)
{
    need("DriverMatch");
    *libraryVersion = 0x219;
    *driverVersion = versionsMatch ? 0x219 : 0x218;
    return versionsMatch;
}

std::int32_t FakeVJoyDriver::status(std::uint32_t id)
{
    need("GetVJDStatus");
    auto* d = find(id);
    return d ? d->status : platform::kVJoyMissing;
}

std::int32_t FakeVJoyDriver::buttonCount(std::uint32_t id)
{
    need("GetVJDButtonNumber");
    auto* d = find(id);
    return d ? d->buttons : 0;
}

std::int32_t FakeVJoyDriver::contPovCount(std::uint32_t id)
{
    need("GetVJDContPovNumber");
    auto* d = find(id);
    return d ? d->hats : 0;
}

bool FakeVJoyDriver::axisExists(std::uint32_t id, std::uint32_t usage)
{
    need("GetVJDAxisExist");
    auto* d = find(id);
    return d && d->axes.count(usage) != 0;
}

bool FakeVJoyDriver::axisMin(std::uint32_t id, std::uint32_t usage, std::int32_t* minimum)
{
    need("GetVJDAxisMin");
    auto* d = find(id);
    if (!d || d->axes.count(usage) == 0)
        return false;
    *minimum = d->axes[usage].first;
    return true;
}

bool FakeVJoyDriver::axisMax(std::uint32_t id, std::uint32_t usage, std::int32_t* maximum)
{
    need("GetVJDAxisMax");
    auto* d = find(id);
    if (!d || d->axes.count(usage) == 0)
        return false;
    *maximum = d->axes[usage].second;
    return true;
}

bool FakeVJoyDriver::acquire(std::uint32_t id)
{
    need("AcquireVJD");
    ++acquireCalls;
    auto* d = find(id);
    if (!d || d->status != platform::kVJoyFree || !d->acquireSucceeds)
        return false;
    d->status = platform::kVJoyOwned;
    return true;
}

void FakeVJoyDriver::relinquish(std::uint32_t id)
{
    need("RelinquishVJD");
    ++relinquishCalls;
    auto* d = find(id);
    if (d && d->status == platform::kVJoyOwned && !d->keepsOwnership)
        d->status = platform::kVJoyFree;
}

bool FakeVJoyDriver::acceptWrite(Write write)
{
    const int index = writeCalls++;
    auto* d = find(write.id);
    if (refuseWrites || index == refuseWriteNumber || !d || d->status != platform::kVJoyOwned)
        return false;
    writes.push_back(write);
    switch (write.kind) {
    case Write::Axis:
        d->axisValues[write.code] = static_cast<std::int32_t>(write.value);
        break;
    case Write::Button:
        d->buttonValues[static_cast<int>(write.code)] = write.value != 0;
        break;
    case Write::Hat:
        d->hatValue = static_cast<std::uint32_t>(write.value);
        break;
    }
    return true;
}

bool FakeVJoyDriver::setAxis(std::int32_t value, std::uint32_t id, std::uint32_t usage)
{
    need("SetAxis");
    return acceptWrite({Write::Axis, id, usage, value});
}

bool FakeVJoyDriver::setButton(bool pressed, std::uint32_t id, std::uint8_t button)
{
    need("SetBtn");
    return acceptWrite({Write::Button, id, button, pressed ? 1 : 0});
}

bool FakeVJoyDriver::setContPov(std::uint32_t value, std::uint32_t id, std::uint8_t hat)
{
    need("SetContPov");
    return acceptWrite({Write::Hat, id, hat, value});
}

bool FakeVJoyDriver::isDeviceFfb(std::uint32_t id)
{
    need("IsDeviceFfb");
    auto* d = find(id);
    return d && d->ffb;
}

bool FakeVJoyDriver::isDeviceFfbEffect(std::uint32_t id, std::uint32_t usage)
{
    need("IsDeviceFfbEffect");
    auto* d = find(id);
    return d && d->ffbEffects.count(usage) != 0;
}

void FakeVJoyDriver::registerFeedbackCallback(platform::VJoyFeedbackCallback callback, void* userData)
{
    need("FfbRegisterGenCB");
    std::lock_guard lock(callbackMutex_);
    callback_ = callback;
    callbackData_ = userData;
}

bool FakeVJoyDriver::callbackRegistered() const
{
    std::lock_guard lock(callbackMutex_);
    return callback_ != nullptr;
}

void FakeVJoyDriver::emit(const platform::VJoyPacketBytes& packet)
{
    platform::VJoyFeedbackCallback callback = nullptr;
    void* data = nullptr;
    {
        std::lock_guard lock(callbackMutex_);
        callback = callback_;
        data = callbackData_;
    }
    if (callback != nullptr) {
        const auto record = packet.record();
        callback(&record, data);
    }
}

void FakeVJoyDriver::emitFromDriverThread(const platform::VJoyPacketBytes& packet)
{
    std::thread driver([this, &packet] { emit(packet); });
    driver.join();
}

bool FakeVJoyDriver::readDeviceId(const platform::VJoyFeedbackPacket* p, std::uint32_t* v)
{
    return packets::readDeviceId(p, v);
}
bool FakeVJoyDriver::readType(const platform::VJoyFeedbackPacket* p, std::uint32_t* v)
{
    return packets::readType(p, v);
}
bool FakeVJoyDriver::readBlockIndex(const platform::VJoyFeedbackPacket* p, std::uint32_t* v)
{
    return packets::readBlockIndex(p, v);
}
bool FakeVJoyDriver::readEffectReport(const platform::VJoyFeedbackPacket* p, platform::VJoyEffectReport* v)
{
    return packets::readEffectReport(p, v);
}
bool FakeVJoyDriver::readConstant(const platform::VJoyFeedbackPacket* p, platform::VJoyConstantReport* v)
{
    return packets::readConstant(p, v);
}
bool FakeVJoyDriver::readRamp(const platform::VJoyFeedbackPacket* p, platform::VJoyRampReport* v)
{
    return packets::readRamp(p, v);
}
bool FakeVJoyDriver::readPeriodic(const platform::VJoyFeedbackPacket* p, platform::VJoyPeriodicReport* v)
{
    return packets::readPeriodic(p, v);
}
bool FakeVJoyDriver::readEnvelope(const platform::VJoyFeedbackPacket* p, platform::VJoyEnvelopeReport* v)
{
    return packets::readEnvelope(p, v);
}
bool FakeVJoyDriver::readEffectOperation(const platform::VJoyFeedbackPacket* p, platform::VJoyEffectOperation* v)
{
    return packets::readEffectOperation(p, v);
}
bool FakeVJoyDriver::readDeviceControl(const platform::VJoyFeedbackPacket* p, std::uint32_t* v)
{
    return packets::readDeviceControl(p, v);
}
bool FakeVJoyDriver::readDeviceGain(const platform::VJoyFeedbackPacket* p, std::uint8_t* v)
{
    return packets::readDeviceGain(p, v);
}
bool FakeVJoyDriver::readNewEffect(const platform::VJoyFeedbackPacket* p, platform::VJoyNewEffect* v)
{
    return packets::readNewEffect(p, v);
}

std::shared_ptr<platform::VJoyLibrary> FakeVJoyLoader::open(const std::u16string& path)
{
    opened.push_back(path);
    auto it = libraries.find(path);
    return it == libraries.end() ? nullptr : it->second;
}

void FakeVJoyLoader::install(const std::shared_ptr<FakeVJoyDriver>& driver)
{
    places = {driver->path()};
    presentAt = {driver->path()};
    libraries[driver->path()] = driver;
}

} // namespace quenlo::test
