#include "lan/bluetooth/windows_bluetooth_server.h"

#include "core/errors.h"
#include "lan/bluetooth/windows_bluetooth_radio.h"
#include "lan/sockets/windows_byte_bridge.h"
#include "lan/sockets/windows_socket_api.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QThread>

namespace quenlo::lan {

namespace {

constexpr int kThreadExitWaitMillis = 2000;

std::shared_ptr<WindowsBluetoothServer>& currentSlot()
{
    static std::shared_ptr<WindowsBluetoothServer> slot;
    return slot;
}

// The source's outcome, or StateError "bluetooth_server_timeout" when it has not come within the bound.
template <typename T>
QCoro::Task<T> awaitWithin(SharedResult<T> source, Clock& clock, std::int64_t micros)
{
    if (!source.isDone()) {
        SharedResult<T> race;
        TimerHandle timer = clock.schedule(micros, [race]() mutable {
            race.reject(std::make_exception_ptr(StateError("bluetooth_server_timeout")));
        });
        auto forward = [](SharedResult<T> from, SharedResult<T> to) -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await from;
                    to.resolve();
                } else {
                    to.resolve(co_await from);
                }
            } catch (...) {
                to.reject(std::current_exception());
            }
        };
        auto detached = forward(source, race);
        (void)detached;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await race;
            } else {
                auto value = co_await race;
                timer.cancel();
                co_return value;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        timer.cancel();
        if (failure)
            std::rethrow_exception(failure);
        if constexpr (std::is_void_v<T>)
            co_return;
    }
    if constexpr (std::is_void_v<T>) {
        source.get();
        co_return;
    } else {
        co_return source.get();
    }
}

// Everything the server does on its worker thread. Talks to the UI thread only through ports.
class BluetoothServerWorker {
public:
    BluetoothServerWorker(SendPort reply, int tlsPort, BluetoothWorkerPorts ports, std::function<void()> finished)
        : reply_(std::move(reply)), tlsPort_(tlsPort), ports_(std::move(ports)), finished_(std::move(finished))
    {
    }

    ~BluetoothServerWorker()
    {
        // A worker whose stop never completed leaves its record to the system; the rest goes.
        bridge_.reset();
        sockets_.reset();
    }

    void run()
    {
        commands_ = std::make_unique<ReceivePort>([this](const PortMessage& message) {
            if (portText(message, 0) == QStringLiteral("stop"))
                stop();
        });
        reply_.send({QStringLiteral("commands"), QVariant::fromValue(commands_->sendPort())});
        try {
            sockets_ = std::make_unique<WindowsSocketApi>(ports_.sockets ? ports_.sockets() : nullptr);
            radio_ = ports_.radio ? ports_.radio() : nullptr;
            if (!radio_)
                throw StateError("bluetooth_radio_unavailable");
            const auto address = windowsBluetoothRadioAddress(*radio_);
            if (!address)
                throw StateError("bluetooth_radio_unavailable");
            auto [channel, listener] = sockets_->listenRfcomm(*address);
            record_ = std::make_unique<WindowsBluetoothAdvertisement>(*radio_, *address, channel);
            const auto text = QString::fromStdString(bluetoothAddressText(*address));
            bridge_ = std::make_unique<WindowsByteBridge>(
                *sockets_, listener, tlsPort_,
                [this](const std::string& failure) {
                    reply_.send({QStringLiteral("transport_error"), QString::fromStdString(failure)});
                    stop();
                },
                [this](const std::string& failure) {
                    reply_.send({QStringLiteral("transport_error"), QString::fromStdString(failure)});
                });
            reply_.send({QStringLiteral("ready"), text, QVariant()});
        } catch (...) {
            // The reason stays here; the UI side learns only that the start failed.
            reply_.send({QStringLiteral("error")});
            stop();
        }
    }

    bool stopped() const { return stopped_; }

private:
    void stop()
    {
        if (stopped_)
            return;
        if (bridge_)
            bridge_->stopTraffic();
        if (record_) {
            try {
                record_->close();
            } catch (...) {
                reply_.send({QStringLiteral("stop_failed")});
                return; // stays alive with its command port open; a later "stop" retries
            }
        }
        if (bridge_)
            bridge_->close();
        if (sockets_)
            sockets_->close();
        stopped_ = true;
        reply_.send({QStringLiteral("stopped")});
        if (commands_)
            commands_->close();
        if (finished_)
            finished_();
    }

    SendPort reply_;
    int tlsPort_;
    BluetoothWorkerPorts ports_;
    std::function<void()> finished_;
    std::unique_ptr<ReceivePort> commands_;
    std::unique_ptr<WindowsSocketApi> sockets_;
    std::unique_ptr<platform::BluetoothRadio> radio_;
    std::unique_ptr<WindowsBluetoothAdvertisement> record_;
    std::unique_ptr<WindowsByteBridge> bridge_;
    bool stopped_ = false;
};

} // namespace

BluetoothWorkerPorts systemBluetoothWorkerPorts()
{
    return {[] { return platform::openSocketApi(); }, [] { return platform::openBluetoothRadio(); }};
}

WindowsBluetoothServer::WindowsBluetoothServer(Clock& clock) : clock_(clock) {}

WindowsBluetoothServer::~WindowsBluetoothServer()
{
    if (receive_)
        receive_->close();
    if (thread_ != nullptr) {
        // A worker that never stopped: its thread deletes itself when it ends.
        QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
        thread_ = nullptr;
    }
}

std::shared_ptr<WindowsBluetoothServer> WindowsBluetoothServer::current()
{
    return currentSlot();
}

bool WindowsBluetoothServer::running() const
{
    return ready_.isDone() && !ready_.failed() && !closed_ && !stopRequested_;
}

QCoro::Task<std::shared_ptr<WindowsBluetoothServer>> WindowsBluetoothServer::start(int tlsPort,
                                                                                    BluetoothWorkerPorts ports,
                                                                                    Clock& clock)
{
    if (tlsPort < 1 || tlsPort > 65535)
        throw FormatError("tls_port");
    if (currentSlot())
        throw StateError("bluetooth_server_busy");
    auto server = std::make_shared<WindowsBluetoothServer>(clock);
    std::weak_ptr<WindowsBluetoothServer> weak = server;
    server->receive_ = std::make_unique<ReceivePort>([weak](const PortMessage& message) {
        if (auto self = weak.lock())
            self->message(message);
    });
    currentSlot() = server;
    try {
        const SendPort reply = server->receive_->sendPort();
        server->thread_ = QThread::create([reply, tlsPort, ports]() {
            {
                QEventLoop loop;
                BluetoothServerWorker worker(reply, tlsPort, ports, [&loop]() { loop.quit(); });
                worker.run();
                if (!worker.stopped())
                    loop.exec();
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        });
        server->thread_->start();
    } catch (...) {
        server->closed_ = true;
        server->receive_->close();
        if (currentSlot() == server)
            currentSlot().reset();
        throw;
    }

    std::exception_ptr failure;
    try {
        auto ready = awaitWithin(server->ready_, clock, kBluetoothStartMicros);
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            auto stopping = server->stop();
            co_await std::move(stopping);
        } catch (...) {
            // The start's own failure is what the caller learns.
        }
        std::rethrow_exception(failure);
    }
    co_return server;
}

QCoro::Task<void> WindowsBluetoothServer::stopCurrent()
{
    auto server = currentSlot();
    if (server) {
        auto stopping = server->stop();
        co_await std::move(stopping);
    }
}

QCoro::Task<void> WindowsBluetoothServer::stop()
{
    if (closed_)
        co_return;
    stopRequested_ = true; // never cleared: a server whose stop failed no longer counts as running
    if (!stopUnderWay_) {
        SharedResult<void> result;
        stopUnderWay_ = result;
        auto run = runStop(shared_from_this(), result);
        (void)run;
    }
    const SharedResult<void> pending = *stopUnderWay_;
    auto waitTask = pending.wait();
    co_await std::move(waitTask);
}

QCoro::Task<void> WindowsBluetoothServer::runStop(std::shared_ptr<WindowsBluetoothServer> self,
                                                  SharedResult<void> result)
{
    std::exception_ptr failure;
    try {
        auto command = awaitWithin(self->commandPort_, self->clock_, kBluetoothStopMicros);
        const SendPort port = co_await std::move(command);
        if (!self->closed_) {
            SharedResult<void> completer;
            self->stopCompleter_ = completer;
            port.send({QStringLiteral("stop")});
            auto stopped = awaitWithin(completer, self->clock_, kBluetoothStopMicros);
            co_await std::move(stopped);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Forget this stop so that a failed one can be retried; settle a completer nobody will.
    if (self->stopCompleter_ && !self->stopCompleter_->isDone())
        self->stopCompleter_->reject(std::make_exception_ptr(StateError("bluetooth_server_timeout")));
    self->stopCompleter_.reset();
    if (self->stopUnderWay_ && self->stopUnderWay_->sameAs(result))
        self->stopUnderWay_.reset();
    if (failure)
        result.reject(failure);
    else
        result.resolve();
}

void WindowsBluetoothServer::message(const PortMessage& message)
{
    auto keep = shared_from_this();
    const auto kind = portText(message, 0).value_or(QString());
    if (kind == QStringLiteral("commands")) {
        if (message.size() >= 2 && message[1].canConvert<SendPort>())
            commandPort_.resolve(message[1].value<SendPort>());
    } else if (kind == QStringLiteral("ready")) {
        if (auto text = portText(message, 1))
            address_ = text->toStdString();
        if (!ready_.isDone())
            ready_.resolve();
    } else if (kind == QStringLiteral("transport_error")) {
        lastTransportError_ = portText(message, 1).value_or(QStringLiteral("transport_error")).toStdString();
    } else if (kind == QStringLiteral("error")) {
        if (!ready_.isDone())
            ready_.reject(std::make_exception_ptr(StateError("bluetooth_server_unavailable")));
    } else if (kind == QStringLiteral("stop_failed")) {
        if (stopCompleter_ && !stopCompleter_->isDone())
            stopCompleter_->reject(std::make_exception_ptr(StateError("bluetooth_cleanup_failed")));
    } else if (kind == QStringLiteral("stopped")) {
        // Free the slot first: a waiter resumed below may start the next server at once.
        closed_ = true;
        if (currentSlot().get() == this)
            currentSlot().reset();
        receive_->close();
        releaseThread();
        if (!ready_.isDone())
            ready_.reject(std::make_exception_ptr(StateError("bluetooth_server_closed")));
        if (stopCompleter_ && !stopCompleter_->isDone())
            stopCompleter_->resolve();
    }
    if (change_) {
        auto change = change_;
        change();
    }
}

void WindowsBluetoothServer::releaseThread()
{
    if (thread_ == nullptr)
        return;
    // "stopped" is the worker's last message; its thread ends right after it.
    if (thread_->wait(QDeadlineTimer(kThreadExitWaitMillis))) {
        delete thread_;
    } else {
        QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    }
    thread_ = nullptr;
}

QCoro::Task<std::shared_ptr<BluetoothHostPort>> startWindowsBluetoothHost(int tlsPort)
{
    auto started = startWindowsBluetoothHost(tlsPort, systemBluetoothWorkerPorts(), systemClock());
    co_return co_await std::move(started);
}

QCoro::Task<std::shared_ptr<BluetoothHostPort>> startWindowsBluetoothHost(int tlsPort, BluetoothWorkerPorts ports,
                                                                          Clock& clock)
{
    auto stopping = WindowsBluetoothServer::stopCurrent();
    co_await std::move(stopping);
    auto started = WindowsBluetoothServer::start(tlsPort, std::move(ports), clock);
    std::shared_ptr<BluetoothHostPort> server = co_await std::move(started);
    co_return server;
}

} // namespace quenlo::lan
