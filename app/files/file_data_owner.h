#pragma once
// The data path of one transfer: the loopback TLS listener, the per-transfer worker that carries
// the phone's Wi-Fi connection to it, the claimed socket and the opened wire. And the small
// release helper the workspace closes every transfer object with.
#include "core/shared_result.h"
#include "files/file_control_channel.h"
#include "files/file_socket_wire.h"
#include "files/file_tls_listener.h"
#include "files/file_worker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

class QSslSocket;

namespace quenlo::files {

inline constexpr std::int64_t kClaimWaitMicros = 30'000'000;

class WindowsFileDataOwner : public std::enable_shared_from_this<WindowsFileDataOwner> {
public:
    explicit WindowsFileDataOwner(std::shared_ptr<WindowsFileWorker> worker, Clock& clock = systemClock());
    ~WindowsFileDataOwner();

    // The opened wire, or nothing; StateError "file_data_owner_used" on a second call or after close.
    QCoro::Task<std::shared_ptr<FileSocketWire>> open(std::shared_ptr<FileControlChannel> channel,
                                                      std::shared_ptr<FileOfferExchange> exchange,
                                                      lan::HostIdentity identity, std::string localAddress,
                                                      std::string peerAddress, std::string phoneCertificatePem);
    SharedResult<bool> close();

private:
    QCoro::Task<std::shared_ptr<FileSocketWire>> run(std::shared_ptr<FileControlChannel> channel,
                                                     std::shared_ptr<FileOfferExchange> exchange,
                                                     lan::HostIdentity identity, std::string localAddress,
                                                     std::string peerAddress, std::string pem);
    QCoro::Task<void> runClose(SharedResult<bool> result);
    void dropSocket();

    std::shared_ptr<WindowsFileWorker> worker_;
    Clock& clock_;
    std::shared_ptr<WindowsFileTlsListener> listener_;
    QSslSocket* socket_ = nullptr;
    std::shared_ptr<FileSocketWire> wire_;
    std::optional<SharedResult<void>> opened_;
    std::optional<SharedResult<bool>> closing_;
    bool closingFlag_ = false;
    bool used_ = false;
};

// Releases `owner` through `release`; forgets it only when the caller still holds that very object.
template <typename T>
QCoro::Task<bool> releaseFileOwner(std::shared_ptr<T> owner, std::function<QCoro::Task<bool>(std::shared_ptr<T>)> release,
                                   std::function<std::shared_ptr<T>()> current, std::function<void()> forget)
{
    if (!owner)
        co_return true;
    try {
        auto releasing = release(owner);
        const bool released = co_await std::move(releasing);
        if (!released)
            co_return false;
        if (current && current() == owner && forget)
            forget();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

} // namespace quenlo::files
