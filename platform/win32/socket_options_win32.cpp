#include "quenlo/platform/socket_options.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quenlo::platform {

bool setUnicastTtl(std::intptr_t socketDescriptor, int ttl)
{
    DWORD value = static_cast<DWORD>(ttl);
    return setsockopt(static_cast<SOCKET>(socketDescriptor), IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

bool hasUnreadInput(std::intptr_t socketDescriptor)
{
    WSAPOLLFD waiting{static_cast<SOCKET>(socketDescriptor), POLLRDNORM, 0};
    return WSAPoll(&waiting, 1, 0) == 1 && (waiting.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

} // namespace quenlo::platform
