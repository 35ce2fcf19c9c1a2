#pragma once
// The profile photo export of the host program: a JPEG or PNG file's bytes in, a 256 × 256 JPEG
// of at most 80,000 bytes out, in the caller's buffer. The application finds it by name in its own
// process and calls it from a worker thread. Nothing is allocated for the caller, nothing thrown.
#include <cstdint>

#ifndef QUENLO_EXPORT
#if defined(_WIN32)
#define QUENLO_EXPORT __declspec(dllexport)
#else
#define QUENLO_EXPORT __attribute__((visibility("default")))
#endif
#endif

extern "C" {

// 0 success (written holds the JPEG's size), 1 unusable arguments or picture, 2 codec system,
// encoding or copying out failed. written is 0 after any failure.
QUENLO_EXPORT std::int32_t qnl_profile_normalize(const std::uint8_t* input, std::uint32_t inputLength,
                                                 std::uint8_t* output, std::uint32_t outputCapacity,
                                                 std::uint32_t* written);
}
