#pragma once
// A socket handle as the descriptor the BSD calls take: handles are the descriptors themselves, and
// one no descriptor can be (negative, or wider than an int) maps to -1, which every call refuses
// with EBADF.
#include "quenlo/platform/native_sockets.h"

#include <cstdint>

namespace quenlo::platform::linux_detail {

inline int fdOf(SocketHandle socket)
{
    return socket < 0 || socket > INT32_MAX ? -1 : static_cast<int>(socket);
}

} // namespace quenlo::platform::linux_detail
