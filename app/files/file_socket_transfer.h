#pragma once
// Stop and wait over an open file socket: the sending side sends one request (the offer again,
// one data frame, or "file_finish" with the SHA-256) and the receiving side answers each with
// exactly one "file_receipt". FileSocketReceiver is the receiving end; FileSocketSendTransport
// is the request / receipt exchange of the sending end.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "files/file_socket_wire.h"
#include "files/local_file_admission.h"
#include "files/local_file_offer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

inline constexpr std::int64_t kReceiverFirstFrameMicros = 120'000'000;
inline constexpr std::int64_t kReceiverFrameMicros = 30'000'000;
inline constexpr std::int64_t kOfferReceiptMicros = 120'000'000;
inline constexpr std::int64_t kChunkReceiptMicros = 15'000'000;
inline constexpr std::int64_t kFinishReceiptMicros = 30'000'000;

// Raised for an object built from values that do not belong together.
class FileArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

Json fileReceiptMessage(const LocalFileOffer& offer, const std::string& phase, std::uint64_t offset, bool accepted);
Json fileFinishMessage(const LocalFileOffer& offer, const std::string& hash);
// The receipt's "accepted" when it is exactly a receipt of that offer, phase and offset.
std::optional<bool> validatedFileReceipt(const std::optional<Json>& message, const LocalFileOffer& offer,
                                         std::uint64_t offset, const std::string& phase);

class FileSocketReceiver : public std::enable_shared_from_this<FileSocketReceiver> {
public:
    // FileArgumentError "approved_file_receiver_required" unless the wire is open with the receive
    // role, the admission owns the receiver, the admission's binding is the wire's and the
    // receiver's offer is the permit's.
    static std::shared_ptr<FileSocketReceiver> make(std::shared_ptr<LocalFileAdmission> admission,
                                                    std::shared_ptr<LocalFileReceiver> receiver,
                                                    std::shared_ptr<FileSocketWire> wire);
    ~FileSocketReceiver();

    SharedResult<bool> close();
    // True when the file was committed; settled when the receiver closes.
    SharedResult<bool> completion() const { return completion_; }
    bool closed() const { return closed_; }
    bool committed() const { return committed_; }

private:
    FileSocketReceiver(std::shared_ptr<LocalFileAdmission> admission, std::shared_ptr<LocalFileReceiver> receiver,
                       std::shared_ptr<FileSocketWire> wire);
    void onFrame(FileFrame frame);
    QCoro::Task<void> handle(FileFrame frame);
    QCoro::Task<void> runClose(SharedResult<bool> result);
    void armIdle(std::int64_t micros);

    std::shared_ptr<LocalFileAdmission> admission_;
    std::shared_ptr<LocalFileReceiver> receiver_;
    std::shared_ptr<FileSocketWire> wire_;
    Clock& clock_;
    TimerHandle idle_;
    bool closed_ = false;
    bool busy_ = false;
    bool offerSeen_ = false;
    bool done_ = false;
    bool committed_ = false;
    SharedResult<bool> completion_;
    std::optional<SharedResult<bool>> closing_;
};

class FileSendTransport {
public:
    virtual ~FileSendTransport() = default;
    virtual QCoro::Task<std::optional<Json>> offer(LocalFileOffer offer) = 0;
    virtual QCoro::Task<std::optional<Json>> sendChunk(FileChunkFrame chunk) = 0;
    virtual QCoro::Task<std::optional<Json>> finish(std::string hash) = 0;
    virtual QCoro::Task<bool> close() = 0;
};

class FileSocketSendTransport final : public FileSendTransport,
                                      public std::enable_shared_from_this<FileSocketSendTransport> {
public:
    // FileArgumentError "file_sender_socket_required" unless the wire is open with the send role.
    static std::shared_ptr<FileSocketSendTransport> make(std::shared_ptr<FileSocketWire> wire);
    ~FileSocketSendTransport() override;

    QCoro::Task<std::optional<Json>> offer(LocalFileOffer offer) override;
    QCoro::Task<std::optional<Json>> sendChunk(FileChunkFrame chunk) override;
    QCoro::Task<std::optional<Json>> finish(std::string hash) override;
    QCoro::Task<bool> close() override;
    SharedResult<bool> closeShared();

    bool closed() const { return closed_; }

private:
    explicit FileSocketSendTransport(std::shared_ptr<FileSocketWire> wire);
    QCoro::Task<std::optional<Json>> exchange(std::variant<FileFrame, FileChunkFrame> request, std::string phase,
                                              std::uint64_t offset, std::int64_t limitMicros);
    void onFrame(FileFrame frame);
    void endPending();

    struct Pending {
        // A null value stands for no receipt.
        SharedResult<Json> result;
        std::string phase;
        std::uint64_t offset;
        TimerHandle timer;
    };

    std::shared_ptr<FileSocketWire> wire_;
    Clock& clock_;
    std::unique_ptr<Pending> pending_;
    bool closed_ = false;
    std::optional<SharedResult<bool>> closing_;
};

} // namespace quenlo::files
