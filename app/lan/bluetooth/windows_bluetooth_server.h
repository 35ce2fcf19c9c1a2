#pragma once
// The RFCOMM server that makes the computer reachable over Bluetooth. On the first local radio it
// listens on an RFCOMM channel, registers the app's service record on it and hands every accepted
// connection to the byte bridge, which joins it to the phone listener's TLS port on loopback.
//
// Socket and radio calls are synchronous, so the server runs on a worker thread of its own; the UI
// thread holds a WindowsBluetoothServer (a BluetoothHostPort) and the two exchange only plain
// values through message ports. At most one server exists in the process;
// startWindowsBluetoothHost is the way to start one.
//
// Worker to UI: ["commands", port], ["ready", address text, absent], ["transport_error", text],
// ["error"], ["stop_failed"], ["stopped"]. UI to worker: "stop".
#include "core/clock.h"
#include "core/shared_result.h"
#include "lan/sockets/message_port.h"
#include "quenlo/platform/bluetooth_radio.h"
#include "quenlo/platform/socket_api.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QThread;

namespace quenlo::lan {

inline constexpr std::int64_t kBluetoothStartMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kBluetoothStopMicros = 8 * kMicrosPerSecond;

// What a running server offers the Bluetooth invitation.
class BluetoothHostPort {
public:
    virtual ~BluetoothHostPort() = default;
    virtual bool running() const = 0;
    // "12:34:56:78:90:AB" once the server is ready.
    virtual std::optional<std::string> address() const = 0;
    virtual std::optional<std::string> lastTransportError() const = 0;
    // Called after every message from the worker (nullptr: none).
    virtual void setChangeCallback(std::function<void()> callback) = 0;
    // Concurrent calls share one stop; fails with the stop's failure, and may then be retried.
    virtual QCoro::Task<void> stop() = 0;
};

// The system the worker uses, made on the worker thread.
struct BluetoothWorkerPorts {
    std::function<std::unique_ptr<platform::SocketApi>()> sockets;
    std::function<std::unique_ptr<platform::BluetoothRadio>()> radio;
};
BluetoothWorkerPorts systemBluetoothWorkerPorts();

class WindowsBluetoothServer final : public BluetoothHostPort,
                                     public std::enable_shared_from_this<WindowsBluetoothServer> {
public:
    // Starts a server for the TLS port (1 to 65535, else FormatError "tls_port"): StateError
    // "bluetooth_server_busy" while another exists; "bluetooth_server_unavailable" when the worker
    // could not start; "bluetooth_server_closed" when it stopped before it was ready;
    // "bluetooth_server_timeout" when it was not ready within 8 s (it is asked to stop first).
    static QCoro::Task<std::shared_ptr<WindowsBluetoothServer>> start(int tlsPort, BluetoothWorkerPorts ports,
                                                                       Clock& clock = systemClock());
    // Stops the current server, when there is one.
    static QCoro::Task<void> stopCurrent();
    // The process's server until it reports "stopped".
    static std::shared_ptr<WindowsBluetoothServer> current();

    ~WindowsBluetoothServer() override;

    bool running() const override;
    std::optional<std::string> address() const override { return address_; }
    std::optional<std::string> lastTransportError() const override { return lastTransportError_; }
    void setChangeCallback(std::function<void()> callback) override { change_ = std::move(callback); }
    // StateError "bluetooth_cleanup_failed" when the worker could not remove the service record;
    // "bluetooth_server_timeout" when the worker did not answer within 8 s.
    QCoro::Task<void> stop() override;
    bool closed() const { return closed_; }

    // Use start().
    explicit WindowsBluetoothServer(Clock& clock);

private:
    static QCoro::Task<void> runStop(std::shared_ptr<WindowsBluetoothServer> self, SharedResult<void> result);
    void message(const PortMessage& message);
    void releaseThread();

    Clock& clock_;
    std::unique_ptr<ReceivePort> receive_;
    QThread* thread_ = nullptr;
    SharedResult<SendPort> commandPort_;
    SharedResult<void> ready_;
    std::optional<SharedResult<void>> stopCompleter_;
    std::optional<SharedResult<void>> stopUnderWay_;
    bool closed_ = false;
    bool stopRequested_ = false;
    std::function<void()> change_;
    std::optional<std::string> address_;
    std::optional<std::string> lastTransportError_;
};

// The invitation's server starter: stops the current server (its failure fails this) and starts a
// new one for the TLS port.
QCoro::Task<std::shared_ptr<BluetoothHostPort>> startWindowsBluetoothHost(int tlsPort);
QCoro::Task<std::shared_ptr<BluetoothHostPort>> startWindowsBluetoothHost(int tlsPort, BluetoothWorkerPorts ports,
                                                                          Clock& clock = systemClock());

} // namespace quenlo::lan
