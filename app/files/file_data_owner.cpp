#include "files/file_data_owner.h"

#include "core/errors.h"
#include "core/single_flight.h"

#include <QSslSocket>

namespace quenlo::files {

WindowsFileDataOwner::WindowsFileDataOwner(std::shared_ptr<WindowsFileWorker> worker, Clock& clock)
    : worker_(std::move(worker)), clock_(clock)
{
}

WindowsFileDataOwner::~WindowsFileDataOwner()
{
    dropSocket();
}

void WindowsFileDataOwner::dropSocket()
{
    if (socket_) {
        socket_->disconnect();
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
}

QCoro::Task<std::shared_ptr<FileSocketWire>>
WindowsFileDataOwner::open(std::shared_ptr<FileControlChannel> channel, std::shared_ptr<FileOfferExchange> exchange,
                           lan::HostIdentity identity, std::string localAddress, std::string peerAddress,
                           std::string phoneCertificatePem)
{
    if (used_ || closingFlag_)
        throw StateError("file_data_owner_used");
    used_ = true;
    auto self = shared_from_this();
    SharedResult<void> opened;
    opened_ = opened;
    std::shared_ptr<FileSocketWire> wire;
    try {
        auto running = run(std::move(channel), std::move(exchange), std::move(identity), std::move(localAddress),
                           std::move(peerAddress), std::move(phoneCertificatePem));
        wire = co_await std::move(running);
    } catch (...) {
        wire = nullptr;
    }
    opened.resolve();
    co_return wire;
}

QCoro::Task<std::shared_ptr<FileSocketWire>>
WindowsFileDataOwner::run(std::shared_ptr<FileControlChannel> channel, std::shared_ptr<FileOfferExchange> exchange,
                          lan::HostIdentity identity, std::string localAddress, std::string peerAddress, std::string pem)
{
    using Wire = std::shared_ptr<FileSocketWire>;
    if (!worker_ || !exchange || worker_->binding() != exchange->binding())
        co_return Wire();
    std::weak_ptr<WindowsFileWorker> worker = worker_;
    auto claim = [worker](QSslSocket* socket) -> QCoro::Task<bool> {
        auto w = worker.lock();
        if (!w)
            co_return false;
        auto claiming = w->claim(socket);
        co_return co_await std::move(claiming);
    };
    auto binding = WindowsFileTlsListener::bind(worker_->binding(), claim, std::move(identity), std::move(pem), clock_);
    listener_ = co_await std::move(binding);
    if (closingFlag_ || listener_->closed())
        co_return Wire();
    auto advertising = worker_->openAndAdvertise(channel, exchange, std::move(localAddress), std::move(peerAddress),
                                                 listener_->port());
    if (!co_await std::move(advertising) || closingFlag_)
        co_return Wire();

    // At most 30 s for the worker's connection: then the listener closes, which ends the wait.
    std::weak_ptr<WindowsFileTlsListener> listener = listener_;
    TimerHandle limit = clock_.schedule(kClaimWaitMicros, [listener] {
        if (auto l = listener.lock()) {
            auto closing = l->close();
            (void)closing;
        }
    });
    SharedResult<QSslSocket*> claimed = listener_->claimed();
    QSslSocket* socket = co_await claimed;
    limit.cancel();
    if (!socket)
        co_return Wire();
    socket_ = socket;
    if (closingFlag_ || !exchange->live())
        co_return Wire();
    auto permit = exchange->permit();
    if (!permit)
        co_return Wire();
    QSslSocket* handed = socket_;
    socket_ = nullptr; // the wire owns it from here, whatever the handshake gives
    auto opening = FileSocketWire::open(handed, permit, exchange->role());
    wire_ = co_await std::move(opening);
    if (!wire_ || closingFlag_ || !exchange->activate(wire_))
        co_return Wire();
    co_return wire_;
}

SharedResult<bool> WindowsFileDataOwner::close()
{
    if (closing_)
        return *closing_;
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> WindowsFileDataOwner::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    closingFlag_ = true;
    bool ok = true;
    auto release = [&]() -> QCoro::Task<void> {
        dropSocket();
        if (listener_) {
            try {
                auto closing = listener_->close();
                co_await std::move(closing);
            } catch (...) {
                ok = false;
            }
        }
    };
    auto first = release();
    co_await std::move(first);
    if (opened_) {
        SharedResult<void> opened = *opened_;
        co_await opened;
    }
    auto second = release();
    co_await std::move(second);
    if (wire_) {
        try {
            SharedResult<bool> closing = wire_->close();
            ok = (co_await closing) && ok;
        } catch (...) {
            ok = false;
        }
    }
    if (worker_) {
        try {
            auto closing = worker_->close();
            ok = (co_await std::move(closing)) && ok;
        } catch (...) {
            ok = false;
        }
    }
    closing_.reset();
    result.resolve(ok);
}

} // namespace quenlo::files
