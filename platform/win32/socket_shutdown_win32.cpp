#include "quenlo/platform/socket_shutdown.h"

#include <winsock2.h>

namespace quenlo::platform {

bool shutdownSocketSend(std::intptr_t descriptor)
{
    if (descriptor < 0)
        return false;
    return ::shutdown(static_cast<SOCKET>(descriptor), SD_SEND) == 0;
}

} // namespace quenlo::platform
