#pragma once
// Socket options the networking library does not expose.
#include <cstdint>

namespace quenlo::platform {

// Sets the IPv4 unicast time-to-live of a native socket. False when the system refused it.
bool setUnicastTtl(std::intptr_t socketDescriptor, int ttl);

// Whether the system holds bytes (or the end) of a connected native socket that nobody has read
// yet. Neither reads nor waits; false when the system cannot tell.
bool hasUnreadInput(std::intptr_t socketDescriptor);

} // namespace quenlo::platform
