#include "quenlo/platform/socket_options.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace quenlo::platform {

bool setUnicastTtl(std::intptr_t socketDescriptor, int ttl)
{
    return setsockopt(static_cast<int>(socketDescriptor), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
}

bool hasUnreadInput(std::intptr_t socketDescriptor)
{
    pollfd waiting{static_cast<int>(socketDescriptor), POLLIN, 0};
    return poll(&waiting, 1, 0) == 1 && (waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace quenlo::platform
