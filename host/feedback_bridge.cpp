#include "feedback_bridge.h"

#include "quenlo/platform/monotonic_clock.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace quenlo::host {

namespace {

// Accepted library path lengths in UTF-16 units.
constexpr std::size_t kMinPathUnits = 8;
constexpr std::size_t kMaxPathUnits = 32767;
// Accepted size of a packet's report bytes.
constexpr std::uint32_t kMinPacketSize = 10;
constexpr std::uint32_t kMaxPacketSize = 136;
// Devices the driver may name; the bridge serves the first four.
constexpr std::uint32_t kMaxDeviceId = 15;
// Effect usages asked for, in order: constant force, ramp, square, sine, triangle, sawtooth up,
// sawtooth down. One of them is enough.
constexpr std::array<std::uint32_t, 7> kEffectUsages{0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34};
constexpr double kFullScale = 10000.0;
constexpr std::int32_t kMaxLevel = 10000;

// Packet types.
constexpr std::uint32_t kEffectReport = 1;
constexpr std::uint32_t kEnvelope = 2;
constexpr std::uint32_t kPeriodic = 4;
constexpr std::uint32_t kConstant = 5;
constexpr std::uint32_t kRamp = 6;
constexpr std::uint32_t kEffectOperation = 10;
constexpr std::uint32_t kBlockFree = 11;
constexpr std::uint32_t kDeviceControl = 12;
constexpr std::uint32_t kDeviceGain = 13;
constexpr std::uint32_t kCreateNewEffect = 17;

std::atomic<FeedbackBridge*> processBridge{nullptr};

// The driver carries signed values as 16-bit two's complement in a 32-bit field.
std::int32_t fromSigned16(std::int32_t raw)
{
    const auto u = static_cast<std::uint32_t>(raw);
    if (u >= 32768 && u <= 65535)
        return static_cast<std::int32_t>(u) - 65536;
    return raw;
}

bool inLevelRange(std::int32_t v) { return v >= -kMaxLevel && v <= kMaxLevel; }

} // namespace

FeedbackBridge::FeedbackBridge(platform::VJoyLoader& loader, TickSource ticks)
    : loader_(loader), ticks_(std::move(ticks))
{
}

FeedbackBridge& FeedbackBridge::process()
{
    static FeedbackBridge* const instance = [] {
        auto* bridge = new FeedbackBridge(platform::systemVJoyLoader(), [] {
            return static_cast<std::uint64_t>(platform::monotonicMicros() / 1000);
        });
        processBridge.store(bridge);
        return bridge;
    }();
    return *instance;
}

void FeedbackBridge::feedbackCallback(const platform::VJoyFeedbackPacket* packet, void* userData)
{
    try {
        auto* bridge = userData != nullptr ? static_cast<FeedbackBridge*>(userData) : &process();
        bridge->onPacket(packet);
    } catch (...) {
    }
}

std::int32_t FeedbackBridge::initialize(const char16_t* path) noexcept
{
    try {
        if (path == nullptr)
            return 0;
        std::size_t length = 0;
        while (length <= kMaxPathUnits && path[length] != 0)
            ++length;
        if (length < kMinPathUnits || length > kMaxPathUnits)
            return 0;
        const std::u16string wanted(path, length);
        if (!platform::isAbsoluteLocalPath(wanted))
            return 0;

        std::lock_guard lock(mutex_);
        if (library_) {
            const auto stored = QString::fromUtf16(libraryPath_.data(), static_cast<qsizetype>(libraryPath_.size()));
            const auto given = QString::fromUtf16(wanted.data(), static_cast<qsizetype>(wanted.size()));
            return stored.compare(given, Qt::CaseInsensitive) == 0 ? 1 : 0;
        }
        auto library = loader_.open(wanted);
        if (!library)
            return 0;
        for (auto name : platform::kVJoyFeedbackExports) {
            if (!library->provides(name))
                return 0;
        }
        if (!library->pin())
            return 0;
        // The program's own bridge registers without user data; the callback then finds it. A
        // packet that arrives at once waits for our lock, so registering first stores nothing
        // when registration fails.
        void* userData = this == processBridge.load() ? nullptr : this;
        library->registerFeedbackCallback(&FeedbackBridge::feedbackCallback, userData);
        library_ = std::move(library);
        libraryPath_ = wanted;
        return 1;
    } catch (...) {
        return 0;
    }
}

bool FeedbackBridge::supportsLocked(std::int32_t slot)
{
    if (!library_ || slot < 0 || slot >= kSlots)
        return false;
    const auto id = static_cast<std::uint32_t>(slot + 1);
    if (!library_->isDeviceFfb(id))
        return false;
    for (auto usage : kEffectUsages) {
        if (library_->isDeviceFfbEffect(id, usage))
            return true;
    }
    return false;
}

std::int32_t FeedbackBridge::supports(std::int32_t slot) noexcept
{
    try {
        std::lock_guard lock(mutex_);
        return supportsLocked(slot) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::uint32_t FeedbackBridge::attach(std::int32_t slot) noexcept
{
    try {
        std::lock_guard lock(mutex_);
        if (!supportsLocked(slot))
            return 0;
        auto& s = slots_[static_cast<std::size_t>(slot)];
        if (s.owner != 0 || tokenCounter_ == std::numeric_limits<std::uint32_t>::max())
            return 0;
        resetSlot(s);
        s.owner = ++tokenCounter_;
        return s.owner;
    } catch (...) {
        return 0;
    }
}

std::int32_t FeedbackBridge::allow(std::int32_t slot, std::uint32_t token, std::int32_t allow) noexcept
{
    if (slot < 0 || slot >= kSlots || (allow != 0 && allow != 1))
        return 0;
    try {
        std::lock_guard lock(mutex_);
        auto& s = slots_[static_cast<std::size_t>(slot)];
        if (s.owner == 0 || token != s.owner)
            return 0;
        s.allowed = allow == 1;
        if (!s.allowed)
            stopSlot(s);
        return 1;
    } catch (...) {
        return 0;
    }
}

void FeedbackBridge::detach(std::int32_t slot, std::uint32_t token) noexcept
{
    if (slot < 0 || slot >= kSlots)
        return;
    try {
        std::lock_guard lock(mutex_);
        auto& s = slots_[static_cast<std::size_t>(slot)];
        if (s.owner != 0 && token == s.owner)
            resetSlot(s);
    } catch (...) {
    }
}

double FeedbackBridge::poll(std::int32_t slot, std::uint32_t token) noexcept
{
    if (slot < 0 || slot >= kSlots)
        return 0.0;
    try {
        std::lock_guard lock(mutex_);
        const std::uint64_t now = ticks_();
        auto& s = slots_[static_cast<std::size_t>(slot)];
        if (s.owner == 0 || token != s.owner || !s.allowed || !s.actuatorsEnabled || s.paused)
            return 0.0;
        double strongest = 0.0;
        for (int index = 1; index <= kMaxBlockIndex; ++index) {
            auto& effect = s.effects[static_cast<std::size_t>(index)];
            if (!effect.playing)
                continue;
            const double value = effectValue(effect, s, now);
            if (value > strongest)
                strongest = value;
        }
        return std::clamp(strongest, 0.0, 1.0);
    } catch (...) {
        return 0.0;
    }
}

bool FeedbackBridge::effectPlaying(std::int32_t slot, int blockIndex) const noexcept
{
    if (slot < 0 || slot >= kSlots || blockIndex < 0 || blockIndex > kMaxBlockIndex)
        return false;
    try {
        std::lock_guard lock(mutex_);
        return slots_[static_cast<std::size_t>(slot)].effects[static_cast<std::size_t>(blockIndex)].playing;
    } catch (...) {
        return false;
    }
}

// The strength of one playing effect now, or a negative value when it gives none. Stops an effect
// that has run out of loops.
double FeedbackBridge::effectValue(Effect& e, const Slot& slot, std::uint64_t now)
{
    if (now < e.startTime)
        return -1.0;
    const std::uint64_t sinceStart = now - e.startTime;
    if (sinceStart < e.startDelay)
        return -1.0;
    std::uint64_t elapsed = sinceStart - e.startDelay;
    const bool endless = e.duration == kEndlessDuration;
    if (!endless) {
        if (e.duration == 0 || (e.loopCount != kEndlessLoops && elapsed / e.duration >= e.loopCount)) {
            e.playing = false;
            return -1.0;
        }
        elapsed %= e.duration;
    }

    double level = 0.0;
    switch (e.kind) {
    case Kind::Constant:
        level = std::abs(static_cast<double>(e.constantMagnitude));
        break;
    case Kind::Ramp: {
        const double fraction = endless ? 0.0 : static_cast<double>(elapsed) / e.duration;
        level = std::abs(static_cast<double>(e.rampEnd - e.rampStart) * fraction + e.rampStart);
        break;
    }
    case Kind::Periodic:
        level = std::abs(static_cast<double>(e.periodicOffset)) + e.periodicMagnitude;
        break;
    case Kind::None:
        return -1.0;
    }
    level = std::clamp(level / kFullScale, 0.0, 1.0);

    double factor = 1.0;
    if (e.attackTime != 0 && elapsed < e.attackTime) {
        const double a = e.attackLevel / kFullScale;
        factor = a + (1.0 - a) * static_cast<double>(elapsed) / e.attackTime;
    }
    if (!endless && e.fadeTime != 0 && e.duration - elapsed < e.fadeTime) {
        const double f = e.fadeLevel / kFullScale;
        factor = std::min(factor, f + (1.0 - f) * static_cast<double>(e.duration - elapsed) / e.fadeTime);
    }
    return factor * level * (e.gain / 255.0) * (slot.deviceGain / 255.0);
}

void FeedbackBridge::onPacket(const platform::VJoyFeedbackPacket* packet) noexcept
{
    try {
        std::lock_guard lock(mutex_);
        if (!library_)
            return;
        try {
            handlePacketLocked(packet, ticks_());
        } catch (...) {
            // A reader that failed in an unexpected way: leave nothing playing.
            stopAllSlots();
        }
    } catch (...) {
    }
}

void FeedbackBridge::handlePacketLocked(const platform::VJoyFeedbackPacket* packet, std::uint64_t now)
{
    if (packet == nullptr || packet->data == nullptr || packet->size < kMinPacketSize || packet->size > kMaxPacketSize
        || (packet->command != platform::kVJoyWriteReportCommand && packet->command != platform::kVJoySetFeatureCommand)) {
        stopAllSlots();
        return;
    }
    std::uint32_t id = 0;
    if (!library_->readDeviceId(packet, &id) || id < 1 || id > kMaxDeviceId) {
        stopAllSlots();
        return;
    }
    if (id > static_cast<std::uint32_t>(kSlots))
        return;
    auto& slot = slots_[id - 1];
    std::uint32_t type = 0;
    if (!library_->readType(packet, &type)) {
        stopSlot(slot);
        return;
    }
    if (slot.owner == 0)
        return;
    handleSlotPacketLocked(slot, type, packet, now);
}

void FeedbackBridge::handleSlotPacketLocked(Slot& slot, std::uint32_t type, const platform::VJoyFeedbackPacket* packet,
                                            std::uint64_t now)
{
    switch (type) {
    case kEffectReport: {
        platform::VJoyEffectReport report;
        if (!library_->readEffectReport(packet, &report) || !validBlock(report.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[report.blockIndex];
        const Kind kind = kindOf(report.effectType);
        if (kind == Kind::None || (e.kind != Kind::None && e.kind != kind))
            e = Effect{};
        e.kind = kind;
        e.defined = kind != Kind::None;
        e.duration = report.duration;
        e.startDelay = report.startDelay;
        e.gain = report.gain;
        e.triggerButton = report.triggerButton;
        if (e.duration == 0 || e.triggerButton != 0)
            e.playing = false;
        return;
    }
    case kEnvelope: {
        platform::VJoyEnvelopeReport report;
        if (!library_->readEnvelope(packet, &report) || !validBlock(report.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[report.blockIndex];
        if (report.attackLevel > static_cast<std::uint32_t>(kMaxLevel)
            || report.fadeLevel > static_cast<std::uint32_t>(kMaxLevel)) {
            e.defined = false;
            e.playing = false;
            return;
        }
        e.attackLevel = report.attackLevel;
        e.fadeLevel = report.fadeLevel;
        e.attackTime = report.attackTime;
        e.fadeTime = report.fadeTime;
        return;
    }
    case kPeriodic: {
        platform::VJoyPeriodicReport report;
        if (!library_->readPeriodic(packet, &report) || !validBlock(report.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[report.blockIndex];
        const std::int32_t offset = fromSigned16(report.offset);
        if (report.magnitude > static_cast<std::uint32_t>(kMaxLevel) || !inLevelRange(offset)) {
            e.periodicSet = false;
            e.periodicMagnitude = 0;
            e.periodicOffset = 0;
            e.playing = false;
            return;
        }
        e.periodicSet = true;
        e.periodicMagnitude = report.magnitude;
        e.periodicOffset = offset;
        return;
    }
    case kConstant: {
        platform::VJoyConstantReport report;
        if (!library_->readConstant(packet, &report) || !validBlock(report.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[report.blockIndex];
        const std::int32_t magnitude = fromSigned16(report.magnitude);
        if (!inLevelRange(magnitude)) {
            e.constantSet = false;
            e.constantMagnitude = 0;
            e.playing = false;
            return;
        }
        e.constantSet = true;
        e.constantMagnitude = magnitude;
        return;
    }
    case kRamp: {
        platform::VJoyRampReport report;
        if (!library_->readRamp(packet, &report) || !validBlock(report.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[report.blockIndex];
        const std::int32_t start = fromSigned16(report.start);
        const std::int32_t end = fromSigned16(report.end);
        if (!inLevelRange(start) || !inLevelRange(end)) {
            e.rampSet = false;
            e.rampStart = 0;
            e.rampEnd = 0;
            e.playing = false;
            return;
        }
        e.rampSet = true;
        e.rampStart = start;
        e.rampEnd = end;
        return;
    }
    case kEffectOperation: {
        platform::VJoyEffectOperation op;
        if (!library_->readEffectOperation(packet, &op) || !validBlock(op.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[op.blockIndex];
        switch (op.operation) {
        case 3: // stop
            e.playing = false;
            return;
        case 2: // solo: everything else stops first
            stopSlot(slot);
            [[fallthrough]];
        case 1: // start
            e.playing = false;
            if (startable(slot, e, op.loopCount)) {
                e.playing = true;
                e.loopCount = op.loopCount;
                e.startTime = now;
            }
            return;
        default:
            return stopSlot(slot);
        }
    }
    case kBlockFree: {
        std::uint32_t index = 0;
        if (!library_->readBlockIndex(packet, &index) || !validBlock(index))
            return stopSlot(slot);
        slot.effects[index] = Effect{};
        return;
    }
    case kDeviceControl: {
        std::uint32_t control = 0;
        if (!library_->readDeviceControl(packet, &control))
            return stopSlot(slot);
        switch (control) {
        case 1:
            slot.actuatorsEnabled = true;
            return;
        case 2:
            slot.actuatorsEnabled = false;
            return stopSlot(slot);
        case 3:
            return stopSlot(slot);
        case 4: {
            // The game's device reset: the owner and its switch stay.
            const auto owner = slot.owner;
            const auto allowed = slot.allowed;
            resetSlot(slot);
            slot.owner = owner;
            slot.allowed = allowed;
            return;
        }
        case 5:
            if (!slot.paused) {
                slot.paused = true;
                slot.pauseTime = now;
            }
            return;
        case 6:
            if (slot.paused) {
                const std::uint64_t gap = now >= slot.pauseTime ? now - slot.pauseTime : 0;
                for (auto& e : slot.effects) {
                    if (!e.playing)
                        continue;
                    if (e.startTime > std::numeric_limits<std::uint64_t>::max() - gap)
                        e.playing = false;
                    else
                        e.startTime += gap;
                }
                slot.paused = false;
            }
            return;
        default:
            return stopSlot(slot);
        }
    }
    case kDeviceGain: {
        std::uint8_t gain = 0;
        if (!library_->readDeviceGain(packet, &gain))
            return stopSlot(slot);
        slot.deviceGain = gain;
        return;
    }
    case kCreateNewEffect: {
        platform::VJoyNewEffect created;
        if (!library_->readNewEffect(packet, &created) || !validBlock(created.blockIndex))
            return stopSlot(slot);
        auto& e = slot.effects[created.blockIndex];
        e = Effect{};
        e.kind = kindOf(created.effectType);
        return;
    }
    default:
        return stopSlot(slot);
    }
}

bool FeedbackBridge::startable(const Slot& slot, const Effect& e, std::uint8_t loopCount)
{
    if (!slot.allowed || !slot.actuatorsEnabled || slot.paused || !e.defined)
        return false;
    const bool parameters = (e.kind == Kind::Constant && e.constantSet) || (e.kind == Kind::Ramp && e.rampSet)
        || (e.kind == Kind::Periodic && e.periodicSet);
    return parameters && e.duration != 0 && loopCount != 0 && e.triggerButton == 0;
}

FeedbackBridge::Kind FeedbackBridge::kindOf(std::uint32_t effectType)
{
    if (effectType == 1)
        return Kind::Constant;
    if (effectType == 2)
        return Kind::Ramp;
    if (effectType >= 3 && effectType <= 7)
        return Kind::Periodic;
    return Kind::None;
}

void FeedbackBridge::resetSlot(Slot& slot)
{
    slot = Slot{};
}

void FeedbackBridge::stopSlot(Slot& slot)
{
    for (auto& e : slot.effects)
        e.playing = false;
}

void FeedbackBridge::stopAllSlots()
{
    for (auto& s : slots_)
        stopSlot(s);
}

} // namespace quenlo::host
