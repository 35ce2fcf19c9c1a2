#include "fakes/fake_socket_api.h"

#include <algorithm>
#include <cstring>

namespace quenlo::test {

using platform::SocketHandle;

void FakeRfcommPeer::send(const QByteArray& bytes)
{
    std::lock_guard lock(*mutex_);
    toComputer_.append(bytes);
}

QByteArray FakeRfcommPeer::takeReceived()
{
    std::lock_guard lock(*mutex_);
    QByteArray out = toPhone_;
    toPhone_.clear();
    return out;
}

QByteArray FakeRfcommPeer::received() const
{
    std::lock_guard lock(*mutex_);
    return toPhone_;
}

void FakeRfcommPeer::close()
{
    std::lock_guard lock(*mutex_);
    phoneClosed_ = true;
}

bool FakeRfcommPeer::closedByComputer() const
{
    std::lock_guard lock(*mutex_);
    return computerClosed_;
}

void FakeRfcommPeer::setWriteLimit(int bytes)
{
    std::lock_guard lock(*mutex_);
    writeLimit_ = bytes;
}

void FakeRfcommPeer::failReads(int error)
{
    std::lock_guard lock(*mutex_);
    readError_ = error;
}

void FakeRfcommPeer::failWrites(int error)
{
    std::lock_guard lock(*mutex_);
    writeError_ = error;
}

int FakeRfcommPeer::pendingToComputer() const
{
    std::lock_guard lock(*mutex_);
    return static_cast<int>(toComputer_.size());
}

class FakeSocketApi final : public platform::SocketApi {
public:
    explicit FakeSocketApi(std::shared_ptr<FakeSocketWorld> world) : world_(std::move(world)) {}

    int startup(std::uint16_t version) override
    {
        auto lock = enter("WSAStartup");
        ++world_->startups;
        return version == platform::kWinsockVersion22 ? world_->startupAnswer : -1;
    }
    void cleanup() override
    {
        auto lock = enter("WSACleanup");
        ++world_->cleanups;
    }
    SocketHandle socket(int family, int type, int protocol) override
    {
        auto lock = enter("socket");
        if (world_->socketFails || type != platform::kSocketTypeStream)
            return platform::kInvalidSocketHandle;
        FakeSocketWorld::Socket socket;
        socket.family = family;
        socket.protocol = protocol;
        return world_->allocate(socket);
    }
    int bind(SocketHandle handle, const std::uint8_t* address, int length) override
    {
        auto lock = enter("bind");
        auto* s = find(handle);
        if (s == nullptr || world_->bindFails || s->bound)
            return -1;
        s->bound = true;
        s->boundAddress.assign(address, address + length);
        return 0;
    }
    int listen(SocketHandle handle, int backlog) override
    {
        auto lock = enter("listen");
        auto* s = find(handle);
        if (s == nullptr || world_->listenFails)
            return -1;
        s->listening = true;
        s->backlog = backlog;
        return 0;
    }
    int ioctl(SocketHandle handle, std::uint32_t command, std::uint32_t* value) override
    {
        auto lock = enter("ioctlsocket");
        auto* s = find(handle);
        if (s == nullptr || world_->ioctlFails || command != platform::kIoctlNonBlocking || value == nullptr)
            return -1;
        s->nonBlocking = *value != 0;
        return 0;
    }
    void closeSocket(SocketHandle handle) override
    {
        auto lock = enter("closesocket");
        auto found = world_->sockets.find(handle);
        if (found == world_->sockets.end())
            return;
        if (found->second.peer)
            found->second.peer->computerClosed_ = true;
        world_->sockets.erase(found);
        world_->closedHandles.push_back(handle);
    }
    int getName(SocketHandle handle, std::uint8_t* address, int* length) override
    {
        auto lock = enter("getsockname");
        auto* s = find(handle);
        if (s == nullptr || world_->getNameFails || !s->bound)
            return -1;
        if (s->family == platform::kSocketFamilyBluetooth) {
            if (*length < platform::kSockaddrBluetoothLength)
                return -1;
            std::memcpy(address, s->boundAddress.data(), platform::kSockaddrBluetoothLength);
            for (int i = 0; i < 4; ++i)
                address[26 + i] = static_cast<std::uint8_t>(world_->rfcommChannel >> (8 * i));
            *length = platform::kSockaddrBluetoothLength;
            return 0;
        }
        if (*length < platform::kSockaddrIpv4Length)
            return -1;
        std::memset(address, 0, platform::kSockaddrIpv4Length);
        address[0] = platform::kSocketFamilyIpv4;
        address[2] = static_cast<std::uint8_t>(world_->tcpPort >> 8);
        address[3] = static_cast<std::uint8_t>(world_->tcpPort);
        *length = platform::kSockaddrIpv4Length;
        return 0;
    }
    int setOption(SocketHandle handle, int level, int name, const std::uint32_t* value, int length) override
    {
        auto lock = enter("setsockopt");
        auto* s = find(handle);
        if (s == nullptr || value == nullptr || length != 4 || world_->failingOptions.count({level, name}) != 0)
            return -1;
        s->options.emplace_back(level, name);
        return 0;
    }
    SocketHandle accept(SocketHandle listener) override
    {
        auto lock = enter("qnl_socket_accept");
        ++world_->accepts;
        auto* s = find(listener);
        if (s == nullptr)
            return -platform::kWsaNotSocket;
        if (world_->acceptError != 0) {
            const int error = world_->acceptError;
            world_->acceptError = 0;
            return -error;
        }
        if (!s->listening || world_->incoming.empty())
            return -platform::kWsaWouldBlock;
        FakeSocketWorld::Socket connection;
        connection.family = s->family;
        connection.protocol = s->protocol;
        connection.peer = world_->incoming.front();
        world_->incoming.pop_front();
        return world_->allocate(connection);
    }
    int receive(SocketHandle handle, std::uint8_t* buffer, int size) override
    {
        auto lock = enter("qnl_socket_recv");
        ++world_->receives;
        auto* s = find(handle);
        if (s == nullptr || !s->peer)
            return -platform::kWsaNotSocket;
        auto& peer = *s->peer;
        if (peer.readError_ != 0) {
            const int error = peer.readError_;
            peer.readError_ = 0;
            return -error;
        }
        if (!peer.toComputer_.isEmpty()) {
            const int count = std::min<int>(size, static_cast<int>(peer.toComputer_.size()));
            std::memcpy(buffer, peer.toComputer_.constData(), static_cast<std::size_t>(count));
            peer.toComputer_.remove(0, count);
            return count;
        }
        return peer.phoneClosed_ ? 0 : -platform::kWsaWouldBlock;
    }
    int send(SocketHandle handle, const std::uint8_t* data, int length) override
    {
        auto lock = enter("qnl_socket_send");
        ++world_->sends;
        auto* s = find(handle);
        if (s == nullptr || !s->peer)
            return -platform::kWsaNotSocket;
        auto& peer = *s->peer;
        if (peer.writeError_ != 0) {
            const int error = peer.writeError_;
            peer.writeError_ = 0;
            return -error;
        }
        const int count = peer.writeLimit_ < 0 ? length : std::min(length, peer.writeLimit_);
        if (count == 0)
            return -platform::kWsaWouldBlock;
        peer.toPhone_.append(reinterpret_cast<const char*>(data), count);
        return count;
    }
    int fileWifiPrepare(SocketHandle handle, const char*, const char*, std::uint64_t, std::uint32_t) override
    {
        auto lock = enter("qnl_file_wifi_prepare_v1");
        auto* s = find(handle);
        if (s == nullptr || world_->fileWifiPrepareAnswer != 1)
            return world_->fileWifiPrepareAnswer == 1 ? 0 : world_->fileWifiPrepareAnswer;
        s->bound = true;
        s->fileWifiPrepared = true;
        return 1;
    }
    SocketHandle fileWifiAccept(SocketHandle listener, const char*, const char*, std::uint64_t,
                                std::uint32_t) override
    {
        auto lock = enter("qnl_file_wifi_accept_v1");
        auto* s = find(listener);
        if (s == nullptr)
            return -platform::kWsaAccessDenied;
        if (world_->fileWifiAccepts.empty())
            return -platform::kWsaWouldBlock;
        const auto answer = world_->fileWifiAccepts.front();
        world_->fileWifiAccepts.pop_front();
        if (answer != FakeSocketWorld::kNewConnection)
            return answer;
        FakeSocketWorld::Socket connection;
        connection.family = platform::kSocketFamilyIpv4;
        connection.protocol = platform::kSocketProtocolTcp;
        connection.peer = std::shared_ptr<FakeRfcommPeer>(new FakeRfcommPeer(world_->mutex_));
        return world_->allocate(connection);
    }
    int fileWifiSocket(SocketHandle, const char*, const char*, std::uint32_t, std::uint16_t port) override
    {
        auto lock = enter("qnl_file_wifi_socket_v1");
        ++world_->fileWifiSocketChecks;
        return port == 0 ? world_->fileWifiSocketAnswer : 0;
    }

private:
    std::unique_lock<std::recursive_mutex> enter(const char* name)
    {
        std::unique_lock lock(*world_->mutex_);
        if (world_->missing.count(name) != 0)
            throw platform::SocketFunctionMissing(name);
        return lock;
    }
    FakeSocketWorld::Socket* find(SocketHandle handle)
    {
        auto found = world_->sockets.find(handle);
        return found == world_->sockets.end() ? nullptr : &found->second;
    }

    std::shared_ptr<FakeSocketWorld> world_;
};

std::shared_ptr<FakeSocketWorld> FakeSocketWorld::create()
{
    return std::shared_ptr<FakeSocketWorld>(new FakeSocketWorld());
}

std::unique_ptr<platform::SocketApi> FakeSocketWorld::open()
{
    return std::make_unique<FakeSocketApi>(shared_from_this());
}

std::shared_ptr<FakeRfcommPeer> FakeSocketWorld::connectPhone()
{
    std::lock_guard lock(*mutex_);
    auto peer = std::shared_ptr<FakeRfcommPeer>(new FakeRfcommPeer(mutex_));
    incoming.push_back(peer);
    return peer;
}

std::size_t FakeSocketWorld::openSocketCount() const
{
    std::lock_guard lock(*mutex_);
    return sockets.size();
}

SocketHandle FakeSocketWorld::allocate(Socket socket)
{
    SocketHandle handle = 3;
    while (sockets.count(handle) != 0)
        ++handle;
    sockets.emplace(handle, std::move(socket));
    return handle;
}

} // namespace quenlo::test
