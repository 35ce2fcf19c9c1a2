#pragma once
// Packet sequences a game sends to define and play effects, for the force-feedback tests.
#include "fakes/fake_vjoy_driver.h"
#include "quenlo/platform/vjoy_feedback_packets.h"

#include <cstdint>

namespace quenlo::test {

namespace packets = platform::vjoy_packets;

struct EffectSpec {
    std::uint8_t device = 1;
    std::uint8_t block = 1;
    std::uint32_t type = platform::kVJoyEffectConstant;
    std::uint16_t duration = 65535;
    std::uint16_t startDelay = 0;
    std::uint8_t gain = 255;
    std::uint8_t triggerButton = 0;
};

inline void defineEffect(FakeVJoyDriver& driver, const EffectSpec& e)
{
    driver.emit(packets::createNewEffect(e.device, {e.type, e.block}));
    driver.emit(packets::effectReport(e.device, {e.block, e.type, e.duration, e.startDelay, e.gain, e.triggerButton}));
}

inline void defineConstant(FakeVJoyDriver& driver, const EffectSpec& e, int magnitude)
{
    defineEffect(driver, e);
    driver.emit(packets::constant(e.device, {e.block, platform::vjoyPackSigned16(magnitude)}));
}

inline void operate(FakeVJoyDriver& driver, std::uint8_t device, std::uint8_t block, std::uint32_t operation,
                    std::uint8_t loops = 1)
{
    driver.emit(packets::effectOperation(device, {block, operation, loops}));
}

inline void startEffect(FakeVJoyDriver& driver, std::uint8_t device, std::uint8_t block, std::uint8_t loops = 1)
{
    operate(driver, device, block, platform::kVJoyOpStart, loops);
}

} // namespace quenlo::test
