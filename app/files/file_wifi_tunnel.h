#pragma once
// The Wi-Fi side of one transfer, inside its worker: accepts the phone's one TCP connection on the
// pinned Wi-Fi listener, connects a plain TCP socket to the transfer's loopback TLS listener and
// pumps bytes both ways without looking at them (TLS runs end to end between the phone and the
// loopback listener). It also tells the worker whether a loopback TLS connection is the one it made.
//
// The Wi-Fi sockets are non-blocking and owned by the worker's socket binding, so the tunnel polls
// them on timers: every 10 ms while listening, every 1 ms while piping. Everything runs on the
// worker's event loop; every entry checks the closed, stopped, flushing and paused flags and the
// binding, so a callback arriving after the close does nothing.
#include "core/clock.h"
#include "core/shared_result.h"
#include "files/file_tls_listener.h"
#include "files/local_file_binding.h"
#include "lan/sockets/windows_socket_api.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

class QTcpSocket;

namespace quenlo::files {

// Bytes waiting to go from the loopback side to the phone: above the limit the tunnel closes, at
// the pause mark the loopback side stops being read until fewer than the resume mark wait.
inline constexpr qsizetype kTunnelQueueLimit = 262'144;
inline constexpr qsizetype kTunnelPauseAt = 131'072;
inline constexpr qsizetype kTunnelResumeBelow = 65'536;
inline constexpr int kTunnelWritesPerPoll = 4;
inline constexpr std::int64_t kTunnelListenPollMicros = 10'000;
inline constexpr std::int64_t kTunnelPipePollMicros = 1'000;
inline constexpr std::int64_t kTunnelClaimMicros = 8'000'000;
inline constexpr std::int64_t kTunnelConnectMicros = 3'000'000;
inline constexpr std::int64_t kTunnelFlushMicros = 5'000'000;
// One read from the loopback socket, and the most Qt buffers for it (so a pause stops reading).
inline constexpr qsizetype kTunnelLoopbackChunk = 65'536;

class WindowsFileTunnel : public std::enable_shared_from_this<WindowsFileTunnel> {
public:
    // FormatError "file_listener_required" when the port is outside 1 to 65535 or the lease is not
    // a live file listener of `sockets`. Schedules the first poll. `sockets` must outlive the tunnel.
    static std::shared_ptr<WindowsFileTunnel> create(lan::WindowsSocketApi& sockets,
                                                     std::shared_ptr<LocalFileBinding> binding,
                                                     lan::SocketLease listener, int tlsPort,
                                                     Clock& clock = systemClock());
    ~WindowsFileTunnel();
    WindowsFileTunnel(const WindowsFileTunnel&) = delete;
    WindowsFileTunnel& operator=(const WindowsFileTunnel&) = delete;

    // True once for the endpoint of this tunnel's own loopback connection. Never raises.
    bool claimEndpoint(const FileTlsEndpoint& endpoint);
    // True when the listener, the sockets and the pipe were released; shared by concurrent callers;
    // a close that gave false may be repeated.
    SharedResult<bool> close();

    // One chunk read from the loopback socket, on its way to the phone.
    void loopbackChunk(const QByteArray& chunk);

    bool eligible();
    bool closed() const { return closed_; }
    bool accepted() const { return accepted_; }
    bool claimed() const { return claimed_; }
    bool piping() const { return pipe_ != nullptr; }
    qsizetype queuedBytes() const;
    bool paused() const;
    // The local port of the loopback connection (0 before the pipe exists).
    std::uint16_t loopbackPort() const;

private:
    struct Pipe;

    WindowsFileTunnel(lan::WindowsSocketApi& sockets, std::shared_ptr<LocalFileBinding> binding,
                      lan::SocketLease listener, std::uint16_t tlsPort, Clock& clock);
    void schedule();
    void poll();
    void pollPipe();
    QCoro::Task<void> connectLoopback(lan::SocketLease wifi);
    void startPipe(lan::SocketLease wifi, QTcpSocket* loopback);
    void readLoopback();
    void onLoopbackEnded();
    void onFlushed();
    void fail();
    bool stopPipe();
    QCoro::Task<void> runClose(SharedResult<bool> result);

    lan::WindowsSocketApi& sockets_;
    std::shared_ptr<LocalFileBinding> binding_;
    lan::SocketLease listener_;
    std::uint16_t tlsPort_;
    Clock& clock_;
    TimerHandle pollTimer_;
    TimerHandle claimTimer_;
    TimerHandle flushTimer_;
    lan::SocketLease pending_;
    std::unique_ptr<Pipe> pipe_;
    std::optional<SharedResult<void>> connecting_;
    std::optional<SharedResult<bool>> closing_;
    bool closed_ = false;
    bool accepted_ = false;
    bool claimed_ = false;
};

} // namespace quenlo::files
