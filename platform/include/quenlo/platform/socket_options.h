#pragma once
// Socket options the networking library does not expose.
#include <cstdint>

namespace quenlo::platform {

// Sets the IPv4 unicast time-to-live of a native socket. False when the system refused it.
bool setUnicastTtl(std::intptr_t socketDescriptor, int ttl);

} // namespace quenlo::platform
