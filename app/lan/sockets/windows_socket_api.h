#pragma once
// Direct, synchronous, non-blocking access to the stream sockets that need Windows-specific
// handling: the Bluetooth RFCOMM listener and its connections, and the TCP sockets of a file
// transfer pinned to one Wi-Fi interface. Every call returns at once ("nothing ready" instead of
// waiting); the owner polls from a timer. One native I/O buffer per instance carries all traffic.
//
// An instance belongs to the thread that made it: the Bluetooth server's worker and every
// file-transfer worker make their own, and no socket crosses between instances. It owns every
// socket it opened until that socket is closed through it, and hands out WindowsSocketLease
// objects: a lease is honoured only while this instance's table maps its handle to that very
// object, so a lease kept after its socket was closed is refused even when the system reuses the
// handle number.
//
// Failures: FormatError for bad arguments ("socket_buffer_size", "radio_address",
// "file_socket_endpoint", "offset"), StateError for everything else, with the texts below; a
// failed system call appends its WinSock number ("socket_read_failed:10054").
#include "quenlo/platform/socket_api.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::lan {

inline constexpr int kSocketBufferDefault = 4096;
inline constexpr int kSocketBufferMin = 4096;
inline constexpr int kSocketBufferMax = 65536;
inline constexpr std::uint64_t kMaxRadioAddress = (1ULL << 48) - 1;
inline constexpr std::uint32_t kMaxWifiInterfaceIndex = 16777215;
inline constexpr int kRfcommListenBacklog = 8;
inline constexpr int kFileListenBacklog = 2;

class WindowsSocketLease {
public:
    explicit WindowsSocketLease(platform::SocketHandle handle) : handle_(handle) {}
    platform::SocketHandle handle() const { return handle_; }

private:
    const platform::SocketHandle handle_;
};

using SocketLease = std::shared_ptr<const WindowsSocketLease>;

class WindowsSocketApi {
public:
    // The owner's statement that a file transfer may still use its Wi-Fi route.
    using Eligibility = std::function<bool()>;

    // Opens the system's socket library. bufferSize: 4096 to 65536, 4096 when not given.
    explicit WindowsSocketApi(std::optional<int> bufferSize = std::nullopt);
    // The same over a given library (nullptr: the library could not be opened).
    WindowsSocketApi(std::unique_ptr<platform::SocketApi> api, std::optional<int> bufferSize = std::nullopt);
    ~WindowsSocketApi();
    WindowsSocketApi(const WindowsSocketApi&) = delete;
    WindowsSocketApi& operator=(const WindowsSocketApi&) = delete;

    int bufferSize() const { return bufferSize_; }
    bool closed() const { return closed_; }

    // A non-blocking RFCOMM listener on the radio (1 to 2^48 - 1): the channel the system chose
    // and the listener.
    std::pair<std::uint32_t, SocketLease> listenRfcomm(std::uint64_t radioAddress);
    // A non-blocking TCP listener bound to the local Wi-Fi address and pinned to the interface:
    // its port and the listener, recorded with its Wi-Fi scope.
    std::pair<std::uint16_t, SocketLease> listenFileWifi(Eligibility eligible, std::uint32_t interfaceIndex,
                                                         const std::string& localAddress, std::uint64_t luid,
                                                         const std::string& peerAddress);
    // One accepted connection, or nullptr when none is pending.
    SocketLease accept(const SocketLease& listener);
    // The same for a Wi-Fi file listener; the socket is recorded as a file socket of its scope.
    SocketLease acceptFileWifi(const SocketLease& listener);
    // At most bufferSize bytes; an empty array when the peer closed the connection; nothing when
    // no data is pending.
    std::optional<QByteArray> read(const SocketLease& lease);
    // Sends up to bufferSize bytes of `bytes` from `offset` on; how many the system took (0 when
    // none). The caller keeps the offset.
    int write(const SocketLease& lease, const QByteArray& bytes, qsizetype offset);
    // A recorded file socket that still passes its checks (a failing one is closed).
    bool isFileSocket(const SocketLease& lease);
    // A recorded file listener whose route the owner still allows.
    bool isFileListener(const SocketLease& lease);
    // Closes one socket of this instance; any other lease is ignored.
    void closeSocket(const SocketLease& lease);
    // Closes everything; later calls do nothing.
    void close();

    // Whether this instance owns the lease now.
    bool owns(const SocketLease& lease) const;
    std::size_t openSockets() const { return sockets_.size(); }

private:
    struct FileWifiScope {
        std::string local;
        std::string peer;
        std::uint32_t index;
        std::uint64_t luid;
        Eligibility eligible;
    };
    using ScopeRef = std::shared_ptr<const FileWifiScope>;

    SocketLease createSocket(int family, int protocol);
    void setNonBlocking(const SocketLease& lease);
    void require(const SocketLease& lease);
    bool wifiEligible(const SocketLease& lease, const FileWifiScope& scope) const;
    bool verifyWifi(const SocketLease& lease, const FileWifiScope& scope);

    std::unique_ptr<platform::SocketApi> api_;
    int bufferSize_;
    std::vector<std::uint8_t> buffer_;
    std::map<platform::SocketHandle, SocketLease> sockets_;
    std::map<SocketLease, ScopeRef> fileSockets_;
    std::map<SocketLease, ScopeRef> fileListeners_;
    bool closed_ = false;
};

} // namespace quenlo::lan
