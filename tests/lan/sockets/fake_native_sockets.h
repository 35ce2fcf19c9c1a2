#pragma once
// Sockets that exist only in a table, for the export rules that real sockets cannot reach here
// (a Wi-Fi address this machine does not have). Each socket records its binding, pin, peer and
// mode; a listener holds the peers waiting to be accepted.
#include "quenlo/platform/native_sockets.h"

#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace quenlo::test {

class FakeNativeSockets final : public platform::NativeSockets {
public:
    struct Socket {
        bool ipv4Tcp = true;
        std::optional<platform::Ipv4Endpoint> local;
        std::optional<std::uint32_t> pin;
        std::optional<platform::Ipv4Endpoint> peer;
        bool nonBlocking = false;
        bool noDelay = false;
        bool closed = false;
        std::deque<platform::Ipv4Endpoint> waiting; // listener: peers to accept
        int connectAnswer = 0;                      // what connect answers (0: connected at once)
        platform::WritableState writable{0, true, false};
        int pendingError = 0;
    };

    platform::SocketHandle add();
    platform::SocketHandle add(Socket socket);
    Socket& at(platform::SocketHandle handle) { return sockets.at(handle); }

    platform::SocketHandle accept(platform::SocketHandle listener, int* error) override;
    int receive(platform::SocketHandle, void*, int, int* error) override;
    int send(platform::SocketHandle, const void*, int length, int* error) override;
    bool isIpv4TcpStream(platform::SocketHandle socket) override;
    platform::SocketName localName(platform::SocketHandle socket) override;
    platform::SocketName peerName(platform::SocketHandle socket) override;
    bool setUnicastInterface(platform::SocketHandle socket, std::uint32_t index) override;
    std::optional<std::uint32_t> unicastInterface(platform::SocketHandle socket) override;
    bool setNoDelay(platform::SocketHandle socket) override;
    bool bind(platform::SocketHandle socket, platform::Ipv4Endpoint endpoint) override;
    bool setNonBlocking(platform::SocketHandle socket) override;
    int connect(platform::SocketHandle socket, platform::Ipv4Endpoint endpoint) override;
    platform::WritableState pollWritable(platform::SocketHandle socket) override;
    std::optional<int> pendingError(platform::SocketHandle socket) override;
    void close(platform::SocketHandle socket) override;

    std::map<platform::SocketHandle, Socket> sockets;
    std::vector<platform::SocketHandle> closed;
    int accepts = 0;
    bool refusePin = false;
    platform::SocketHandle next = 100;
    std::uint16_t nextPort = 40000;

private:
    Socket* find(platform::SocketHandle handle);
};

} // namespace quenlo::test
