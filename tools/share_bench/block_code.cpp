#include "block_code.h"

#include <ctime>

namespace quenlo::sharebench {

std::uint8_t codeCrc(std::uint32_t value)
{
    std::uint8_t crc = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        crc = static_cast<std::uint8_t>(crc ^ ((value >> shift) & 0xFF));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

std::array<bool, kCodeBlocks> codeBlocks(std::uint32_t value)
{
    std::array<bool, kCodeBlocks> blocks{};
    blocks[0] = true;  // white reference
    blocks[1] = false; // black reference
    for (int i = 0; i < 32; ++i)
        blocks[static_cast<std::size_t>(2 + i)] = (value >> (31 - i)) & 1U;
    const std::uint8_t crc = codeCrc(value);
    for (int i = 0; i < 8; ++i)
        blocks[static_cast<std::size_t>(34 + i)] = (crc >> (7 - i)) & 1U;
    return blocks;
}

std::uint32_t wallClockCode()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto millis = static_cast<std::uint64_t>(now.tv_sec) * 1000U + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000U;
    return static_cast<std::uint32_t>(millis & 0xFFFFFFFFU);
}

} // namespace quenlo::sharebench
