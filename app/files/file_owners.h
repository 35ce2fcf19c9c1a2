#pragma once
// The owners the workspace holds for one transfer: FileSendOwner from the offer to the end of the
// send, FileReceiveOwner from the user's approval to the end of the receive. Each closes once,
// tells whether everything was released, and may be closed again after a false answer.
#include "core/shared_result.h"
#include "files/file_control_channel.h"
#include "files/file_socket_transfer.h"
#include "files/file_transfer_target.h"
#include "files/local_file_admission.h"
#include "files/local_file_sender.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::files {

inline constexpr std::int64_t kSendOfferMicros = 120'000'000;
inline constexpr std::int64_t kReceiveSocketMicros = 30'000'000;

class FileSendOwner : public std::enable_shared_from_this<FileSendOwner> {
public:
    FileSendOwner(std::shared_ptr<FileControlChannel> channel, std::string name, std::function<void()> onExpired,
                  std::uint64_t size, std::shared_ptr<FileTransferSource> source);

    std::shared_ptr<FileOfferExchange> offer();
    SharedResult<FileSendOutcome> send(std::shared_ptr<FileSocketWire> wire);
    SharedResult<bool> close();

    const std::shared_ptr<FileOfferExchange>& exchange() const { return exchange_; }
    bool closed() const { return closed_; }

private:
    QCoro::Task<void> runClose(SharedResult<bool> result);

    std::shared_ptr<FileControlChannel> channel_;
    std::string name_;
    std::function<void()> onExpired_;
    std::uint64_t size_;
    std::shared_ptr<FileTransferSource> source_;
    std::shared_ptr<FileOfferExchange> exchange_;
    TimerHandle offerTimer_;
    std::shared_ptr<LocalFileSender> sender_;
    std::optional<SharedResult<bool>> closing_;
    bool closed_ = false;
    bool offered_ = false;
    bool sourceClosed_ = false;
};

class FileReceiveOwner : public std::enable_shared_from_this<FileReceiveOwner> {
public:
    static std::shared_ptr<FileReceiveOwner> make(std::shared_ptr<FileOfferExchange> exchange,
                                                  std::shared_ptr<FileTransferTarget> target,
                                                  std::function<void()> onExpired,
                                                  LocalFileReceiver::Progress onProgress = {},
                                                  Clock& clock = systemClock());

    bool approve(const std::shared_ptr<FileControlChannel>& channel);
    std::shared_ptr<FileSocketReceiver> attach(std::shared_ptr<FileSocketWire> wire);
    SharedResult<bool> close();

    bool closed() const { return closed_; }
    const std::shared_ptr<LocalFileReceiver>& receiver() const { return receiver_; }
    const std::shared_ptr<FileOfferExchange>& exchange() const { return exchange_; }

private:
    FileReceiveOwner(std::shared_ptr<FileOfferExchange> exchange, std::shared_ptr<FileTransferTarget> target,
                     std::function<void()> onExpired, Clock& clock);
    QCoro::Task<void> runClose(SharedResult<bool> result);

    std::shared_ptr<FileOfferExchange> exchange_;
    std::shared_ptr<FileTransferTarget> target_;
    std::shared_ptr<LocalFileAdmission> admission_;
    std::shared_ptr<LocalFileReceiver> receiver_;
    std::function<void()> onExpired_;
    Clock& clock_;
    std::weak_ptr<FileControlChannel> channel_;
    TimerHandle socketTimer_;
    std::shared_ptr<FileSocketReceiver> socketReceiver_;
    std::optional<SharedResult<bool>> closing_;
    bool closed_ = false;
    bool approved_ = false;
    bool targetAborted_ = false;
};

} // namespace quenlo::files
