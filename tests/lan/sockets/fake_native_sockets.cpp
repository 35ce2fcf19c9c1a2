#include "fake_native_sockets.h"

namespace quenlo::test {

using platform::SocketHandle;

FakeNativeSockets::Socket* FakeNativeSockets::find(SocketHandle handle)
{
    auto found = sockets.find(handle);
    return found == sockets.end() || found->second.closed ? nullptr : &found->second;
}

SocketHandle FakeNativeSockets::add()
{
    return add(Socket());
}

SocketHandle FakeNativeSockets::add(Socket socket)
{
    const auto handle = next++;
    sockets.emplace(handle, std::move(socket));
    return handle;
}

SocketHandle FakeNativeSockets::accept(SocketHandle listener, int* error)
{
    ++accepts;
    auto* socket = find(listener);
    if (socket == nullptr) {
        *error = platform::kWsaNotSocket;
        return platform::kInvalidSocketHandle;
    }
    if (socket->waiting.empty()) {
        *error = platform::kWsaWouldBlock;
        return platform::kInvalidSocketHandle;
    }
    Socket accepted;
    accepted.local = socket->local;
    accepted.peer = socket->waiting.front();
    socket->waiting.pop_front();
    return add(accepted);
}

int FakeNativeSockets::receive(SocketHandle, void*, int, int* error)
{
    *error = platform::kWsaWouldBlock;
    return -1;
}

int FakeNativeSockets::send(SocketHandle, const void*, int length, int*)
{
    return length;
}

bool FakeNativeSockets::isIpv4TcpStream(SocketHandle handle)
{
    auto* socket = find(handle);
    return socket != nullptr && socket->ipv4Tcp;
}

platform::SocketName FakeNativeSockets::localName(SocketHandle handle)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return {platform::kWsaNotSocket, false, {}};
    if (!socket->local)
        return {platform::kWsaInvalidArgument, false, {}};
    return {0, true, *socket->local};
}

platform::SocketName FakeNativeSockets::peerName(SocketHandle handle)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return {platform::kWsaNotSocket, false, {}};
    if (!socket->peer)
        return {platform::kWsaNotConnected, false, {}};
    return {0, true, *socket->peer};
}

bool FakeNativeSockets::setUnicastInterface(SocketHandle handle, std::uint32_t index)
{
    auto* socket = find(handle);
    if (socket == nullptr || refusePin)
        return false;
    socket->pin = index;
    return true;
}

std::optional<std::uint32_t> FakeNativeSockets::unicastInterface(SocketHandle handle)
{
    auto* socket = find(handle);
    return socket == nullptr ? std::nullopt : socket->pin;
}

bool FakeNativeSockets::setNoDelay(SocketHandle handle)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return false;
    socket->noDelay = true;
    return true;
}

bool FakeNativeSockets::bind(SocketHandle handle, platform::Ipv4Endpoint endpoint)
{
    auto* socket = find(handle);
    if (socket == nullptr || socket->local)
        return false;
    if (endpoint.port == 0)
        endpoint.port = nextPort++;
    socket->local = endpoint;
    return true;
}

bool FakeNativeSockets::setNonBlocking(SocketHandle handle)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return false;
    socket->nonBlocking = true;
    return true;
}

int FakeNativeSockets::connect(SocketHandle handle, platform::Ipv4Endpoint endpoint)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return platform::kWsaNotSocket;
    socket->peer = endpoint;
    return socket->connectAnswer;
}

platform::WritableState FakeNativeSockets::pollWritable(SocketHandle handle)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return {platform::kWsaNotSocket, false, false};
    return socket->writable;
}

std::optional<int> FakeNativeSockets::pendingError(SocketHandle handle)
{
    auto* socket = find(handle);
    if (socket == nullptr)
        return std::nullopt;
    return socket->pendingError;
}

void FakeNativeSockets::close(SocketHandle handle)
{
    if (auto* socket = find(handle)) {
        socket->closed = true;
        closed.push_back(handle);
    }
}

} // namespace quenlo::test
