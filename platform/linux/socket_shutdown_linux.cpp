#include "quenlo/platform/socket_shutdown.h"

#include <sys/socket.h>

namespace quenlo::platform {

bool shutdownSocketSend(std::intptr_t descriptor)
{
    if (descriptor < 0)
        return false;
    return ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

} // namespace quenlo::platform
