#pragma once
// The per-transfer Wi-Fi worker. Its thread owns everything that touches the Wi-Fi interface for
// one transfer: its own route probe, its own socket binding (65,536-byte buffer) with the pinned
// listener, and the tunnel to the loopback TLS listener. It stays alive only while the UI thread
// renews it (every 200 ms; 750 ms without a renewal stop it for good) and the route stays the one
// found at start. The two threads share no memory: they exchange plain values through message
// ports (texts, integers, booleans, lists, ports).
//
// Messages:
//   start list   [UI port, token, session, epoch, fingerprint, Wi-Fi address, phone address, TLS port]
//   worker -> UI [worker port], then ["ready", port] or ["ready", nothing], then [sequence, result]
//   UI -> worker [token, sequence, "renew" | "stop" | "claim", argument]; a claim's argument is the
//                endpoint as [session, epoch, fingerprint, local port, remote port]
#include "core/clock.h"
#include "core/shared_result.h"
#include "files/file_control_channel.h"
#include "files/file_tls_listener.h"
#include "files/file_wifi_tunnel.h"
#include "files/local_file_binding.h"
#include "files/local_wifi_route.h"
#include "lan/sockets/message_port.h"
#include "lan/sockets/windows_socket_api.h"
#include "quenlo/platform/socket_api.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

class QSslSocket;

namespace quenlo::files {

inline constexpr std::int64_t kWorkerRenewMicros = 200'000;
inline constexpr std::int64_t kWorkerLivenessMicros = 750'000;
inline constexpr std::int64_t kWorkerCheckMicros = 200'000;
inline constexpr std::int64_t kWorkerReadyMicros = 5'000'000;
inline constexpr std::int64_t kWorkerPortWaitMicros = 2'000'000;
inline constexpr std::int64_t kWorkerReplyMicros = 2'000'000;
// How often a stopped worker looks whether its UI side still exists.
inline constexpr std::int64_t kWorkerOrphanCheckMicros = 1'000'000;
inline constexpr int kWorkerSocketBuffer = 65'536;

// What a worker is made of. Each function runs on the worker's own thread.
struct FileWorkerEnvironment {
    Clock* clock = nullptr; // systemClock() when null
    // The socket library (the system's with the host program's exports when empty).
    std::function<std::unique_ptr<platform::SocketApi>()> sockets;
    // The route probe (the host program's route export when empty).
    std::function<std::shared_ptr<LocalWifiRouteProbe>(Clock&)> probe;
};

// The worker's side, on the event loop of the thread that starts it.
class FileWorkerCore : public std::enable_shared_from_this<FileWorkerCore> {
public:
    // `ended` runs once, when a "stop" succeeded (or the UI side is gone and the cleanup
    // succeeded): the thread may then end its loop.
    static std::shared_ptr<FileWorkerCore> start(lan::PortMessage start, FileWorkerEnvironment environment,
                                                 std::function<void()> ended);
    ~FileWorkerCore();
    FileWorkerCore(const FileWorkerCore&) = delete;
    FileWorkerCore& operator=(const FileWorkerCore&) = delete;

    // Not stopped, renewed within 750 ms, and the route still the one found at start. The first
    // failure stops the worker for good.
    bool live();
    bool stopped() const { return stopped_; }
    bool ended() const { return ended_; }
    const std::shared_ptr<WindowsFileTunnel>& tunnel() const { return tunnel_; }
    lan::WindowsSocketApi* sockets() const { return sockets_.get(); }

private:
    FileWorkerCore(FileWorkerEnvironment environment, std::function<void()> ended);
    bool accept(const lan::PortMessage& start);
    QCoro::Task<void> run();
    void onMessage(const lan::PortMessage& message);
    QCoro::Task<void> serve();
    QCoro::Task<void> check();
    QCoro::Task<void> checkOrphan();
    QCoro::Task<bool> cleanup();
    SharedResult<bool> cleanupOnce();
    void reply(qint64 sequence, bool result);
    void end();
    void maybeNotifyEnded();

    FileWorkerEnvironment environment_;
    Clock& clock_;
    std::function<void()> endedCallback_;
    lan::SendPort ui_;
    std::unique_ptr<lan::ReceivePort> port_;
    QString token_;
    std::string session_;
    std::string epoch_;
    std::string fingerprint_;
    std::string local_;
    std::string peer_;
    int tlsPort_ = 0;
    std::int64_t startedAt_ = 0;
    std::int64_t lastRenewal_ = 0;
    bool stopped_ = false;
    std::shared_ptr<LocalWifiRouteProbe> probe_;
    std::optional<LocalWifiRoute> route_;
    bool probeInFlight_ = false;
    std::unique_ptr<lan::WindowsSocketApi> sockets_;
    std::shared_ptr<WindowsFileTunnel> tunnel_;
    TimerHandle checkTimer_;
    TimerHandle orphanTimer_;
    qint64 lastSequence_ = 0;
    std::optional<SharedResult<bool>> remembered_;
    std::deque<lan::PortMessage> queue_;
    bool startDone_ = false;
    bool serving_ = false;
    bool ended_ = false;
    bool endNotified_ = false;
};

// Starts a worker; false when it could not be started. The default runs FileWorkerCore on a
// thread of its own with its own event loop.
using FileWorkerSpawn = std::function<bool(lan::PortMessage)>;
FileWorkerSpawn threadFileWorkerSpawn(FileWorkerEnvironment environment = {});

// The UI thread's handle of one transfer's worker. The data owner opens it through
// openAndAdvertise, hands claim to the loopback listener and closes it. Stand-ins for tests
// derive from it and replace the virtual operations.
class WindowsFileWorker : public std::enable_shared_from_this<WindowsFileWorker> {
public:
    WindowsFileWorker(std::shared_ptr<LocalFileBinding> binding, Clock& clock = systemClock(),
                      FileWorkerSpawn spawn = {});
    virtual ~WindowsFileWorker();
    WindowsFileWorker(const WindowsFileWorker&) = delete;
    WindowsFileWorker& operator=(const WindowsFileWorker&) = delete;

    virtual std::shared_ptr<LocalFileBinding> binding() const { return binding_; }
    // The Wi-Fi port the worker listens on, or nothing. StateError "file_worker_start_invalid"
    // when already opened, the binding is not eligible or the TLS port is outside 1 to 65535.
    QCoro::Task<std::optional<std::uint16_t>> open(std::string localAddress, std::string peerAddress, int tlsPort);
    // Opens the worker for the channel's active exchange and announces its port with "file_port";
    // true once the announcement went out.
    virtual QCoro::Task<bool> openAndAdvertise(std::shared_ptr<FileControlChannel> channel,
                                               std::shared_ptr<FileOfferExchange> exchange, std::string localAddress,
                                               std::string peerAddress, std::uint16_t listenerPort);
    // Whether the accepted loopback TLS socket is the one its tunnel carries.
    virtual QCoro::Task<bool> claim(QSslSocket* socket);
    // True when the worker confirmed its stop (or never ran); a false close may be repeated.
    virtual QCoro::Task<bool> close();

    bool closed() const { return closed_; }
    bool closing() const { return closingFlag_; }

protected:
    // For stand-ins that replace every operation.
    WindowsFileWorker() : clock_(systemClock()) {}

private:
    QCoro::Task<bool> command(QString name, QVariant argument);
    void onMessage(const lan::PortMessage& message);
    void renewTick();
    QCoro::Task<void> runRenew();
    void closeLater();
    QCoro::Task<void> runClose(SharedResult<bool> result);

    std::shared_ptr<LocalFileBinding> binding_;
    Clock& clock_;
    FileWorkerSpawn spawn_;
    QString token_;
    std::unique_ptr<lan::ReceivePort> receive_;
    std::optional<lan::SendPort> workerPort_;
    std::vector<SharedResult<bool>> portWaiters_;
    SharedResult<std::optional<std::uint16_t>> ready_;
    SharedResult<void> started_;
    std::map<qint64, SharedResult<bool>> pending_;
    qint64 sequence_ = 0;
    TimerHandle renewTimer_;
    std::optional<SharedResult<bool>> closing_;
    bool opened_ = false;
    bool spawned_ = false;
    bool closingFlag_ = false;
    bool closed_ = false;
    bool renewInFlight_ = false;
};

} // namespace quenlo::files
