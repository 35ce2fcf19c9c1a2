#pragma once
// The time code the benchmark paints on the shared screen and the page reads back from the decoded
// video: the wall clock in milliseconds (modulo 2^32) as 32 black/white blocks, a CRC-8 of them
// as 8 more, after one white and one black reference block that set the page's threshold. Blocks
// are large (64 screen pixels, 24 video pixels at the strongest scale-down here), so neither VP8
// at a low bitrate nor scaling turns one into its neighbour; the page samples only block centres.
#include <array>
#include <cstdint>

namespace quenlo::sharebench {

inline constexpr int kCodeBlock = 64;     // screen pixels per block side
inline constexpr int kCodeColumns = 21;
inline constexpr int kCodeRows = 2;
inline constexpr int kCodeLeft = 64;      // the code's top-left corner on the screen
inline constexpr int kCodeTop = 64;
inline constexpr int kCodeBlocks = kCodeColumns * kCodeRows; // 2 reference + 32 data + 8 check
inline constexpr int kStaticBandHeight = 256; // the screen's top band: grey, only the code moves

// CRC-8, polynomial x^8 + x^2 + x + 1, initial value 0, over the value's bytes, high byte first.
std::uint8_t codeCrc(std::uint32_t value);

// The colour of every block, true for white, in block order (row by row).
std::array<bool, kCodeBlocks> codeBlocks(std::uint32_t value);

// The wall clock (CLOCK_REALTIME) in milliseconds modulo 2^32, as painted.
std::uint32_t wallClockCode();

} // namespace quenlo::sharebench
