#include "quenlo/platform/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace quenlo::platform {

bool setUnicastTtl(std::intptr_t socketDescriptor, int ttl)
{
    return setsockopt(static_cast<int>(socketDescriptor), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
}

} // namespace quenlo::platform
