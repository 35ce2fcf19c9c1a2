#include "remote/remote_peer_error.h"

namespace quenlo::remote {

std::string_view remotePeerErrorName(RemotePeerError error)
{
    switch (error) {
    case RemotePeerError::stream:
        return "stream";
    case RemotePeerError::timeout:
        return "timeout";
    case RemotePeerError::transport:
        return "transport";
    case RemotePeerError::protocol:
        return "protocol";
    case RemotePeerError::native:
        return "native";
    case RemotePeerError::permission:
        return "permission";
    case RemotePeerError::cleanup:
        return "cleanup";
    }
    return "";
}

} // namespace quenlo::remote
