#include "files/local_file_sender.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/single_flight.h"
#include "core/text.h"
#include "files/background_sha256.h"
#include "files/file_frame.h"

namespace quenlo::files {

const char* fileSendOutcomeName(FileSendOutcome outcome)
{
    switch (outcome) {
    case FileSendOutcome::completed:
        return "completed";
    case FileSendOutcome::declined:
        return "declined";
    case FileSendOutcome::cancelled:
        return "cancelled";
    case FileSendOutcome::failed:
        return "failed";
    case FileSendOutcome::uncertain:
        return "uncertain";
    }
    return "failed";
}

LocalFileSender::LocalFileSender(LocalFileOffer offer, std::shared_ptr<LocalFileBinding> binding,
                                 std::shared_ptr<FileTransferSource> source,
                                 std::shared_ptr<FileSendTransport> transport)
    : offer_(std::move(offer)), binding_(std::move(binding)), source_(std::move(source)),
      transport_(std::move(transport))
{
}

bool LocalFileSender::current()
{
    return !closed_ && binding_ && binding_->eligible() && offer_.session == binding_->session()
        && offer_.epoch == binding_->epoch();
}

SharedResult<FileSendOutcome> LocalFileSender::send()
{
    if (sending_)
        return *sending_;
    return startSingleFlight(sending_, [this](SharedResult<FileSendOutcome> result) { return run(result); });
}

QCoro::Task<void> LocalFileSender::run(SharedResult<FileSendOutcome> result)
{
    auto self = shared_from_this();
    FileSendOutcome outcome = FileSendOutcome::failed;
    try {
        auto transferring = transfer();
        outcome = co_await std::move(transferring);
    } catch (...) {
        outcome = closed_ && !finishSent_ ? FileSendOutcome::cancelled : FileSendOutcome::uncertain;
    }
    try {
        SharedResult<bool> closing = close();
        co_await closing;
    } catch (...) {
    }
    result.resolve(outcome);
}

QCoro::Task<FileSendOutcome> LocalFileSender::transfer()
{
    if (!current())
        co_return closed_ ? FileSendOutcome::cancelled : FileSendOutcome::failed;

    auto offering = transport_->offer(offer_);
    const auto offerReceipt = co_await std::move(offering);
    if (closed_)
        co_return FileSendOutcome::cancelled;
    const auto offerAccepted = validatedFileReceipt(offerReceipt, offer_, 0, "offer");
    if (!offerAccepted)
        co_return FileSendOutcome::uncertain;
    if (!*offerAccepted)
        co_return FileSendOutcome::declined;

    // Stop and wait, with the waits put to use: once a piece's frame is on its way, the piece goes
    // to the hashing worker and the next piece is read (and its frame made) while the receipt is
    // awaited, so after an accepted receipt the next frame leaves at once. A piece read ahead is
    // sent only after the previous one was accepted; a refusal, a bad receipt or a close drops it
    // unsent. The digest covers the pieces sent, in order, and the finish goes only when every one
    // of them was accepted, so it is still the digest of exactly the acknowledged bytes.
    // A source that hashes what it reads (on its own reading thread) gives that digest itself once
    // it has reported the end: every piece it handed out was then sent and accepted, in order.
    std::optional<BackgroundSha256> digest;
    if (!source_->hashesWhatItReads())
        digest.emplace();
    SharedResult<std::optional<Piece>> next = readAhead(sent_);
    while (true) {
        std::optional<Piece> piece;
        bool readFailed = false;
        try {
            piece = co_await next;
        } catch (...) {
            readFailed = true;
        }
        if (readFailed || !current())
            co_return closed_ ? FileSendOutcome::cancelled : FileSendOutcome::failed;
        if (!piece)
            break;
        const auto count = static_cast<std::uint64_t>(piece->bytes.size());
        if (count == 0 || count > kMaxFileChunkBytes || count > offer_.size - sent_ || !piece->frame)
            co_return FileSendOutcome::failed;
        auto chunking = transport_->sendChunk(std::move(*piece->frame));
        if (digest)
            digest->update(std::move(piece->bytes));
        next = readAhead(sent_ + count);
        if (digest) {
            // A hashing worker slower than the socket holds the transfer back here.
            auto keeping = digest->keepUp();
            co_await std::move(keeping);
        }
        const auto receipt = co_await std::move(chunking);
        if (closed_)
            co_return FileSendOutcome::cancelled;
        const auto accepted = validatedFileReceipt(receipt, offer_, sent_ + count, "chunk");
        if (!accepted)
            co_return FileSendOutcome::uncertain;
        if (!*accepted)
            co_return FileSendOutcome::failed;
        sent_ += count;
    }
    if (!current() || sent_ != offer_.size)
        co_return FileSendOutcome::failed;

    QByteArray hash;
    if (digest) {
        auto digesting = digest->finish();
        hash = co_await std::move(digesting);
    } else {
        hash = source_->digestOfRead().value_or(QByteArray());
        if (hash.size() != 32)
            co_return FileSendOutcome::failed;
    }
    if (!current())
        co_return closed_ ? FileSendOutcome::cancelled : FileSendOutcome::failed;
    finishSent_ = true;
    auto finishing =
        transport_->finish(toHex(std::string_view(hash.constData(), static_cast<std::size_t>(hash.size()))));
    const auto receipt = co_await std::move(finishing);
    const auto accepted = validatedFileReceipt(receipt, offer_, offer_.size, "complete");
    if (!accepted)
        co_return FileSendOutcome::uncertain;
    co_return *accepted ? FileSendOutcome::completed : FileSendOutcome::failed;
}

SharedResult<std::optional<LocalFileSender::Piece>> LocalFileSender::readAhead(std::uint64_t offset)
{
    SharedResult<std::optional<Piece>> piece;
    auto reading = read(piece, offset);
    (void)reading;
    return piece;
}

QCoro::Task<void> LocalFileSender::read(SharedResult<std::optional<Piece>> piece, std::uint64_t offset)
{
    auto self = shared_from_this();
    // One read at a time, and a close waits for it before it closes the source.
    SharedResult<void> flight;
    readInFlight_ = flight;
    std::optional<QByteArray> bytes;
    std::exception_ptr error;
    if (closed_) {
        error = std::make_exception_ptr(StateError("file_sender_closed"));
    } else {
        try {
            auto reading = source_->read(kMaxFileChunkBytes);
            bytes = co_await std::move(reading);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (readInFlight_ && readInFlight_->sameAs(flight))
        readInFlight_.reset();
    flight.resolve();
    if (error) {
        piece.reject(error);
        co_return;
    }
    if (!bytes) {
        piece.resolve(std::nullopt);
        co_return;
    }
    Piece got{std::move(*bytes), std::nullopt};
    // A piece that does not fit gets no frame; the transfer refuses it.
    const auto count = static_cast<std::uint64_t>(got.bytes.size());
    if (count > 0 && count <= kMaxFileChunkBytes && offset <= offer_.size && count <= offer_.size - offset) {
        try {
            got.frame.emplace(offset, got.bytes);
        } catch (...) {
        }
    }
    piece.resolve(std::move(got));
}

SharedResult<bool> LocalFileSender::close()
{
    closed_ = true;
    if (sourceClosed_ && transportClosed_)
        return SharedResult<bool>::resolved(true);
    if (closing_)
        return *closing_;
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> LocalFileSender::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    // Both at once: the transport's close also ends a read that waits on nothing of the socket.
    if (!transportClosed_) {
        try {
            auto closing = transport_->close();
            transportClosed_ = co_await std::move(closing);
        } catch (...) {
            transportClosed_ = false;
        }
    }
    if (!sourceClosed_) {
        if (readInFlight_) {
            SharedResult<void> flight = *readInFlight_;
            try {
                co_await flight;
            } catch (...) {
            }
        }
        try {
            auto closing = source_->close();
            co_await std::move(closing);
            sourceClosed_ = true;
        } catch (...) {
        }
    }
    closing_.reset();
    result.resolve(sourceClosed_ && transportClosed_);
}

} // namespace quenlo::files
