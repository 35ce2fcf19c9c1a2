#pragma once
// Sends one file to the phone stop and wait: the offer again, each piece of at most 64 KiB, then
// the SHA-256 of the acknowledged bytes. Ends with exactly one outcome and releases the socket and
// the file before answering it.
#include "core/shared_result.h"
#include "files/file_frame.h"
#include "files/file_socket_transfer.h"
#include "files/file_transfer_target.h"
#include "files/local_file_binding.h"
#include "files/local_file_offer.h"

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

enum class FileSendOutcome { completed, declined, cancelled, failed, uncertain };
const char* fileSendOutcomeName(FileSendOutcome outcome);

class LocalFileSender : public std::enable_shared_from_this<LocalFileSender> {
public:
    LocalFileSender(LocalFileOffer offer, std::shared_ptr<LocalFileBinding> binding,
                    std::shared_ptr<FileTransferSource> source, std::shared_ptr<FileSendTransport> transport);

    // Starts on the first call; every call shares the one outcome. Never raises.
    SharedResult<FileSendOutcome> send();
    // Closes the transport and the source; true when both are closed. Shared while running.
    SharedResult<bool> close();

    bool closed() const { return closed_; }
    std::uint64_t sent() const { return sent_; }

private:
    bool current();
    QCoro::Task<void> run(SharedResult<FileSendOutcome> result);
    QCoro::Task<FileSendOutcome> transfer();
    // A piece read from the source and, when it fits the offer at the offset it was read for, its
    // data frame, made while the previous piece's receipt is awaited.
    struct Piece {
        QByteArray bytes;
        std::optional<FileChunkFrame> frame;
    };
    // Starts reading the piece for `offset`; settles with nothing at the end of the file, or with
    // the source's failure.
    SharedResult<std::optional<Piece>> readAhead(std::uint64_t offset);
    QCoro::Task<void> read(SharedResult<std::optional<Piece>> piece, std::uint64_t offset);
    QCoro::Task<void> runClose(SharedResult<bool> result);

    LocalFileOffer offer_;
    std::shared_ptr<LocalFileBinding> binding_;
    std::shared_ptr<FileTransferSource> source_;
    std::shared_ptr<FileSendTransport> transport_;
    std::uint64_t sent_ = 0;
    bool closed_ = false;
    bool sourceClosed_ = false;
    bool transportClosed_ = false;
    bool finishSent_ = false;
    std::optional<SharedResult<void>> readInFlight_;
    std::optional<SharedResult<FileSendOutcome>> sending_;
    std::optional<SharedResult<bool>> closing_;
};

} // namespace quenlo::files
