#include "lan/sockets/windows_socket_api.h"

#include "core/errors.h"
#include "lan/sockets/ipv4_text.h"

#include <array>
#include <cstring>

namespace quenlo::lan {

namespace {

using platform::SocketHandle;

constexpr int kWouldBlock = -platform::kWsaWouldBlock;

// A missing library function fails the operation with its own text.
template <typename Fn>
auto call(Fn&& fn) -> decltype(fn())
{
    try {
        return fn();
    } catch (const platform::SocketFunctionMissing& missing) {
        throw StateError(missing.what());
    }
}

int checkedBufferSize(std::optional<int> requested)
{
    const int size = requested.value_or(kSocketBufferDefault);
    if (size < kSocketBufferMin || size > kSocketBufferMax)
        throw FormatError("socket_buffer_size");
    return size;
}

void put16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

std::string failureWithNumber(const char* text, int result)
{
    return std::string(text) + std::to_string(-static_cast<long long>(result));
}

} // namespace

WindowsSocketApi::WindowsSocketApi(std::optional<int> bufferSize)
    : bufferSize_(checkedBufferSize(bufferSize))
{
    api_ = platform::openSocketApi();
    if (!api_ || call([&] { return api_->startup(platform::kWinsockVersion22); }) != 0)
        throw StateError("winsock_unavailable");
    buffer_.assign(static_cast<std::size_t>(bufferSize_), 0);
}

WindowsSocketApi::WindowsSocketApi(std::unique_ptr<platform::SocketApi> api, std::optional<int> bufferSize)
    : api_(std::move(api)), bufferSize_(checkedBufferSize(bufferSize))
{
    if (!api_ || call([&] { return api_->startup(platform::kWinsockVersion22); }) != 0)
        throw StateError("winsock_unavailable");
    buffer_.assign(static_cast<std::size_t>(bufferSize_), 0);
}

WindowsSocketApi::~WindowsSocketApi()
{
    close();
}

bool WindowsSocketApi::owns(const SocketLease& lease) const
{
    if (!lease || closed_)
        return false;
    auto found = sockets_.find(lease->handle());
    return found != sockets_.end() && found->second == lease;
}

SocketLease WindowsSocketApi::createSocket(int family, int protocol)
{
    if (closed_)
        throw StateError("winsock_closed");
    const SocketHandle handle = call([&] { return api_->socket(family, platform::kSocketTypeStream, protocol); });
    if (handle == platform::kInvalidSocketHandle)
        throw StateError("socket_unavailable");
    auto lease = std::make_shared<const WindowsSocketLease>(handle);
    sockets_[handle] = lease;
    return lease;
}

void WindowsSocketApi::setNonBlocking(const SocketLease& lease)
{
    std::uint32_t on = 1;
    if (call([&] { return api_->ioctl(lease->handle(), platform::kIoctlNonBlocking, &on); }) != 0)
        throw StateError("socket_mode_failed");
}

bool WindowsSocketApi::wifiEligible(const SocketLease& lease, const FileWifiScope& scope) const
{
    bool allowed = false;
    try {
        allowed = scope.eligible && scope.eligible();
    } catch (...) {
        allowed = false;
    }
    return allowed && !closed_ && owns(lease);
}

bool WindowsSocketApi::verifyWifi(const SocketLease& lease, const FileWifiScope& scope)
{
    try {
        return api_->fileWifiSocket(lease->handle(), scope.local.c_str(), scope.peer.c_str(), scope.index, 0) == 1;
    } catch (...) {
        return false;
    }
}

void WindowsSocketApi::require(const SocketLease& lease)
{
    if (closed_ || !owns(lease))
        throw StateError("socket_not_owned");
    auto file = fileSockets_.find(lease);
    if (file == fileSockets_.end())
        return;
    const ScopeRef scope = file->second;
    if (!wifiEligible(lease, *scope) || !verifyWifi(lease, *scope)) {
        closeSocket(lease);
        throw StateError("file_socket_binding_lost");
    }
}

std::pair<std::uint32_t, SocketLease> WindowsSocketApi::listenRfcomm(std::uint64_t radioAddress)
{
    if (radioAddress < 1 || radioAddress > kMaxRadioAddress)
        throw FormatError("radio_address");
    auto lease = createSocket(platform::kSocketFamilyBluetooth, platform::kSocketProtocolRfcomm);
    std::array<std::uint8_t, platform::kSockaddrBluetoothLength> address{};
    put16(&address[0], platform::kSocketFamilyBluetooth);
    put64(&address[2], radioAddress);
    put32(&address[26], platform::kRfcommAnyChannel);
    try {
        const std::uint32_t on = 1;
        const SocketHandle h = lease->handle();
        int length = platform::kSockaddrBluetoothLength;
        const bool ok = call([&] {
            return api_->setOption(h, platform::kSocketLevelRfcomm, platform::kRfcommAuthenticate, &on, 4) == 0
                && api_->setOption(h, platform::kSocketLevelRfcomm, platform::kRfcommEncrypt, &on, 4) == 0
                && api_->bind(h, address.data(), platform::kSockaddrBluetoothLength) == 0
                && api_->listen(h, kRfcommListenBacklog) == 0 && api_->getName(h, address.data(), &length) == 0;
        });
        if (!ok)
            throw StateError("rfcomm_listen_failed");
        setNonBlocking(lease);
    } catch (...) {
        closeSocket(lease);
        throw;
    }
    return {get32(&address[26]), lease};
}

std::pair<std::uint16_t, SocketLease> WindowsSocketApi::listenFileWifi(Eligibility eligible,
                                                                       std::uint32_t interfaceIndex,
                                                                       const std::string& localAddress,
                                                                       std::uint64_t luid,
                                                                       const std::string& peerAddress)
{
    if (!isCanonicalPrivateIpv4(localAddress) || !isCanonicalPrivateIpv4(peerAddress) || localAddress == peerAddress
        || luid == 0 || interfaceIndex < 1 || interfaceIndex > kMaxWifiInterfaceIndex)
        throw FormatError("file_socket_endpoint");
    bool allowed = false;
    try {
        allowed = eligible && eligible();
    } catch (...) {
        allowed = false;
    }
    if (!allowed)
        throw StateError("file_socket_scope_lost");
    auto scope = std::make_shared<const FileWifiScope>(
        FileWifiScope{localAddress, peerAddress, interfaceIndex, luid, std::move(eligible)});
    auto lease = createSocket(platform::kSocketFamilyIpv4, platform::kSocketProtocolTcp);
    std::array<std::uint8_t, platform::kSockaddrIpv4Length> address{};
    try {
        const SocketHandle h = lease->handle();
        if (call([&] { return api_->fileWifiPrepare(h, localAddress.c_str(), peerAddress.c_str(), luid, interfaceIndex); })
            != 1)
            throw StateError("file_socket_listen_failed");
        int length = platform::kSockaddrIpv4Length;
        if (!wifiEligible(lease, *scope) || call([&] { return api_->listen(h, kFileListenBacklog); }) != 0
            || call([&] { return api_->getName(h, address.data(), &length); }) != 0)
            throw StateError("file_socket_listen_failed");
        setNonBlocking(lease);
        fileListeners_[lease] = scope;
    } catch (...) {
        closeSocket(lease);
        throw;
    }
    const auto port = static_cast<std::uint16_t>((address[2] << 8) | address[3]);
    return {port, lease};
}

SocketLease WindowsSocketApi::accept(const SocketLease& listener)
{
    if (listener && fileListeners_.count(listener) != 0)
        throw StateError("file_accept_required");
    require(listener);
    const auto result = call([&] { return api_->accept(listener->handle()); });
    if (result >= 0) {
        auto lease = std::make_shared<const WindowsSocketLease>(result);
        sockets_[result] = lease;
        try {
            setNonBlocking(lease);
        } catch (...) {
            closeSocket(lease);
            throw;
        }
        return lease;
    }
    if (result == kWouldBlock)
        return nullptr;
    throw StateError(failureWithNumber("socket_accept_failed:", static_cast<int>(result)));
}

SocketLease WindowsSocketApi::acceptFileWifi(const SocketLease& listener)
{
    auto found = listener ? fileListeners_.find(listener) : fileListeners_.end();
    if (found == fileListeners_.end())
        throw StateError("file_listener_not_owned");
    const ScopeRef scope = found->second;
    if (!wifiEligible(listener, *scope)) {
        closeSocket(listener);
        throw StateError("file_socket_scope_lost");
    }
    const auto result = call([&] {
        return api_->fileWifiAccept(listener->handle(), scope->local.c_str(), scope->peer.c_str(), scope->luid,
                                    scope->index);
    });
    if (result == kWouldBlock)
        return nullptr;
    if (result < 0)
        throw StateError("file_socket_accept_failed");
    auto lease = std::make_shared<const WindowsSocketLease>(result);
    sockets_[result] = lease;
    try {
        if (!wifiEligible(lease, *scope))
            throw StateError("file_socket_scope_lost");
        setNonBlocking(lease);
        fileSockets_[lease] = scope;
    } catch (...) {
        closeSocket(lease);
        throw;
    }
    return lease;
}

std::optional<QByteArray> WindowsSocketApi::read(const SocketLease& lease)
{
    require(lease);
    const int result = call([&] { return api_->receive(lease->handle(), buffer_.data(), bufferSize_); });
    if (result >= 0) {
        const int count = std::min(result, bufferSize_);
        return QByteArray(reinterpret_cast<const char*>(buffer_.data()), count);
    }
    if (result == kWouldBlock)
        return std::nullopt;
    throw StateError(failureWithNumber("socket_read_failed:", result));
}

int WindowsSocketApi::write(const SocketLease& lease, const QByteArray& bytes, qsizetype offset)
{
    require(lease);
    if (offset < 0 || offset > bytes.size())
        throw FormatError("offset");
    const int count = static_cast<int>(std::min<qsizetype>(bytes.size() - offset, bufferSize_));
    if (count == 0)
        return 0;
    std::memcpy(buffer_.data(), bytes.constData() + offset, static_cast<std::size_t>(count));
    const int result = call([&] { return api_->send(lease->handle(), buffer_.data(), count); });
    if (result >= 0)
        return result;
    if (result == kWouldBlock)
        return 0;
    throw StateError(failureWithNumber("socket_write_failed:", result));
}

bool WindowsSocketApi::isFileSocket(const SocketLease& lease)
{
    if (!lease || fileSockets_.count(lease) == 0)
        return false;
    try {
        require(lease);
        return true;
    } catch (const QuenloError&) {
        return false;
    }
}

bool WindowsSocketApi::isFileListener(const SocketLease& lease)
{
    auto found = lease ? fileListeners_.find(lease) : fileListeners_.end();
    if (found == fileListeners_.end())
        return false;
    const ScopeRef scope = found->second;
    return wifiEligible(lease, *scope);
}

void WindowsSocketApi::closeSocket(const SocketLease& lease)
{
    if (!owns(lease))
        return;
    fileSockets_.erase(lease);
    fileListeners_.erase(lease);
    sockets_.erase(lease->handle());
    call([&] {
        api_->closeSocket(lease->handle());
        return 0;
    });
}

void WindowsSocketApi::close()
{
    if (closed_)
        return;
    const auto open = sockets_;
    for (const auto& [handle, lease] : open) {
        try {
            closeSocket(lease);
        } catch (...) {
            // A socket whose close cannot even be called stays with the system; the rest go on.
        }
    }
    closed_ = true;
    fileSockets_.clear();
    fileListeners_.clear();
    sockets_.clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
    try {
        api_->cleanup();
    } catch (...) {
    }
}

} // namespace quenlo::lan
