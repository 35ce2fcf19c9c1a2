#pragma once
// The force-feedback exports of the host program. The application finds them by name in its own
// process; they serve FeedbackBridge::process(). Every buffer belongs to the caller and nothing
// is thrown across.
#include <cstdint>

#ifndef QUENLO_EXPORT
#if defined(_WIN32)
#define QUENLO_EXPORT __declspec(dllexport)
#else
#define QUENLO_EXPORT __attribute__((visibility("default")))
#endif
#endif

extern "C" {

// path: zero-terminated UTF-16 path of the driver's client library. 1 = ready, 0 = failure.
QUENLO_EXPORT std::int32_t QuenloFeedbackInitialize(const char16_t* path);
// 1 when slot 0 to 3's device supports force feedback with at least one usable effect type.
QUENLO_EXPORT std::int32_t QuenloFeedbackSupports(std::int32_t slot);
// The owner token of the slot (never reused), 0 on failure.
QUENLO_EXPORT std::uint32_t QuenloFeedbackAttach(std::int32_t slot);
// Switches feedback on (allow 1) or off (allow 0) for the owner. 1 when accepted.
QUENLO_EXPORT std::int32_t QuenloFeedbackAllow(std::int32_t slot, std::uint32_t token, std::int32_t allow);
// The slot's rumble strength now, 0 to 1.
QUENLO_EXPORT double QuenloFeedbackPoll(std::int32_t slot, std::uint32_t token);
// Frees the slot when the token is its owner's.
QUENLO_EXPORT void QuenloFeedbackDetach(std::int32_t slot, std::uint32_t token);
}
