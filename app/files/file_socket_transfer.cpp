#include "files/file_socket_transfer.h"

#include "core/single_flight.h"
#include "core/text.h"

namespace quenlo::files {

Json fileReceiptMessage(const LocalFileOffer& offer, const std::string& phase, std::uint64_t offset, bool accepted)
{
    Json m = Json::object();
    m["kind"] = "file_receipt";
    m["v"] = 1;
    m["session"] = offer.session;
    m["epoch"] = offer.epoch;
    m["id"] = offer.id;
    m["phase"] = phase;
    m["offset"] = offset;
    m["accepted"] = accepted;
    return m;
}

Json fileFinishMessage(const LocalFileOffer& offer, const std::string& hash)
{
    Json m = Json::object();
    m["kind"] = "file_finish";
    m["v"] = 1;
    m["session"] = offer.session;
    m["epoch"] = offer.epoch;
    m["id"] = offer.id;
    m["hash"] = hash;
    return m;
}

std::optional<bool> validatedFileReceipt(const std::optional<Json>& message, const LocalFileOffer& offer,
                                         std::uint64_t offset, const std::string& phase)
{
    if (!message || !message->is_object() || message->size() != 8)
        return std::nullopt;
    const Json& m = *message;
    if (!hasExactKeys(m, {"kind", "v", "session", "epoch", "id", "phase", "offset", "accepted"}))
        return std::nullopt;
    if (jsonString(m, "kind") != "file_receipt" || jsonInt64(m["v"]) != 1 || jsonString(m, "session") != offer.session
        || jsonString(m, "epoch") != offer.epoch || jsonString(m, "id") != offer.id
        || jsonString(m, "phase") != phase)
        return std::nullopt;
    const auto at = jsonInt64(m["offset"]);
    if (!at || *at < 0 || static_cast<std::uint64_t>(*at) != offset || !m["accepted"].is_boolean())
        return std::nullopt;
    return m["accepted"].get<bool>();
}

// --- receiving end ---------------------------------------------------------------------------------

FileSocketReceiver::FileSocketReceiver(std::shared_ptr<LocalFileAdmission> admission,
                                       std::shared_ptr<LocalFileReceiver> receiver,
                                       std::shared_ptr<FileSocketWire> wire)
    : admission_(std::move(admission)), receiver_(std::move(receiver)), wire_(std::move(wire)),
      clock_(wire_->permit()->clock())
{
}

FileSocketReceiver::~FileSocketReceiver() = default;

std::shared_ptr<FileSocketReceiver> FileSocketReceiver::make(std::shared_ptr<LocalFileAdmission> admission,
                                                             std::shared_ptr<LocalFileReceiver> receiver,
                                                             std::shared_ptr<FileSocketWire> wire)
{
    if (!admission || !receiver || !wire || !wire->isOpen() || wire->role() != FileSocketRole::receive
        || !admission->owns(receiver) || admission->binding() != wire->binding()
        || !receiver->offer().sameAs(wire->permit()->offer()))
        throw FileArgumentError("approved_file_receiver_required");
    std::shared_ptr<FileSocketReceiver> made(new FileSocketReceiver(std::move(admission), std::move(receiver),
                                                                    std::move(wire)));
    std::weak_ptr<FileSocketReceiver> weak = made;
    made->armIdle(kReceiverFirstFrameMicros);
    made->wire_->subscribe(
        [weak](FileFrame frame) {
            if (auto self = weak.lock())
                self->onFrame(std::move(frame));
        },
        [weak] {
            if (auto self = weak.lock())
                self->close();
        });
    return made;
}

void FileSocketReceiver::armIdle(std::int64_t micros)
{
    std::weak_ptr<FileSocketReceiver> weak = weak_from_this();
    idle_ = clock_.schedule(micros, [weak] {
        if (auto self = weak.lock())
            self->close();
    });
}

void FileSocketReceiver::onFrame(FileFrame frame)
{
    if (closed_)
        return;
    if (busy_ || done_) {
        close();
        return;
    }
    busy_ = true;
    armIdle(kReceiverFrameMicros);
    auto handling = handle(std::move(frame));
    (void)handling;
}

QCoro::Task<void> FileSocketReceiver::handle(FileFrame frame)
{
    auto self = shared_from_this();
    const LocalFileOffer& offer = receiver_->offer();
    std::optional<Json> receipt;
    bool fault = false;
    try {
        if (!offerSeen_) {
            if (!frame.isControl() || !LocalFileOffer::parse(frame.readControl()).sameAs(offer))
                throw std::runtime_error("unexpected_offer");
            offerSeen_ = true;
            receipt = fileReceiptMessage(offer, "offer", 0, true);
        } else if (!frame.isControl()) {
            const auto data = frame.readData();
            const auto end = data.offset + static_cast<std::uint64_t>(data.bytes.size());
            auto appending = receiver_->append(data.bytes.toByteArray(), data.offset);
            const bool stored = co_await std::move(appending);
            if (!stored)
                done_ = true;
            receipt = fileReceiptMessage(offer, "chunk", end, stored);
        } else {
            const Json m = frame.readControl();
            if (!hasExactKeys(m, {"kind", "v", "session", "epoch", "id", "hash"})
                || jsonString(m, "kind") != "file_finish" || !isJsonInteger(m["v"]) || jsonInt64(m["v"]) != 1
                || jsonString(m, "session") != offer.session || jsonString(m, "epoch") != offer.epoch
                || jsonString(m, "id") != offer.id || !m["hash"].is_string())
                throw std::runtime_error("unexpected_finish");
            auto finishing = receiver_->finish(m["hash"].get<std::string>());
            const bool saved = co_await std::move(finishing);
            done_ = true;
            committed_ = saved;
            receipt = fileReceiptMessage(offer, "complete", offer.size, saved);
        }
        if (!closed_ && receipt) {
            auto sending = wire_->send(FileFrame::control(*receipt));
            if (!co_await std::move(sending))
                fault = true;
        }
    } catch (...) {
        fault = true;
    }
    busy_ = false;
    if (fault)
        close();
}

SharedResult<bool> FileSocketReceiver::close()
{
    if (closing_)
        return *closing_;
    closed_ = true;
    idle_.cancel();
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> FileSocketReceiver::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    bool ok = true;
    try {
        wire_->unsubscribe();
    } catch (...) {
        ok = false;
    }
    bool wireClosed = false;
    try {
        SharedResult<bool> closing = wire_->close();
        wireClosed = co_await closing;
    } catch (...) {
    }
    bool admissionClosed = false;
    try {
        auto closing = admission_->close();
        admissionClosed = co_await std::move(closing);
    } catch (...) {
    }
    ok = ok && wireClosed && admissionClosed;
    const bool committed = committed_;
    completion_.resolve(committed);
    if (!ok)
        closing_.reset();
    result.resolve(ok);
}

// --- sending end -----------------------------------------------------------------------------------

FileSocketSendTransport::FileSocketSendTransport(std::shared_ptr<FileSocketWire> wire)
    : wire_(std::move(wire)), clock_(wire_->permit()->clock())
{
}

FileSocketSendTransport::~FileSocketSendTransport() = default;

std::shared_ptr<FileSocketSendTransport> FileSocketSendTransport::make(std::shared_ptr<FileSocketWire> wire)
{
    if (!wire || !wire->isOpen() || wire->role() != FileSocketRole::send)
        throw FileArgumentError("file_sender_socket_required");
    std::shared_ptr<FileSocketSendTransport> made(new FileSocketSendTransport(std::move(wire)));
    std::weak_ptr<FileSocketSendTransport> weak = made;
    made->wire_->subscribe(
        [weak](FileFrame frame) {
            if (auto self = weak.lock())
                self->onFrame(std::move(frame));
        },
        [weak] {
            if (auto self = weak.lock())
                self->closeShared();
        });
    return made;
}

QCoro::Task<std::optional<Json>> FileSocketSendTransport::offer(LocalFileOffer offer)
{
    if (!offer.sameAs(wire_->permit()->offer()))
        co_return std::nullopt;
    auto exchanging = exchange(FileFrame::control(offer.toMessage()), "offer", 0, kOfferReceiptMicros);
    co_return co_await std::move(exchanging);
}

QCoro::Task<std::optional<Json>> FileSocketSendTransport::sendChunk(FileChunkFrame chunk)
{
    const std::uint64_t end = chunk.offset() + chunk.count();
    auto exchanging = exchange(std::move(chunk), "chunk", end, kChunkReceiptMicros);
    co_return co_await std::move(exchanging);
}

QCoro::Task<std::optional<Json>> FileSocketSendTransport::finish(std::string hash)
{
    const LocalFileOffer& offer = wire_->permit()->offer();
    auto exchanging = exchange(FileFrame::control(fileFinishMessage(offer, hash)), "complete", offer.size,
                               kFinishReceiptMicros);
    co_return co_await std::move(exchanging);
}

QCoro::Task<std::optional<Json>> FileSocketSendTransport::exchange(std::variant<FileFrame, FileChunkFrame> request,
                                                                   std::string phase, std::uint64_t offset,
                                                                   std::int64_t limitMicros)
{
    auto self = shared_from_this();
    if (closed_ || pending_ || !wire_->isOpen())
        co_return std::nullopt;
    auto pending = std::make_unique<Pending>();
    pending->phase = std::move(phase);
    pending->offset = offset;
    SharedResult<Json> result = pending->result;
    pending_ = std::move(pending);
    auto sending = std::holds_alternative<FileFrame>(request)
        ? wire_->send(std::get<FileFrame>(std::move(request)))
        : wire_->send(std::get<FileChunkFrame>(std::move(request)));
    // The receipt's time limit is set once the request is on its way (the wire hands it to the
    // kernel at once), so making the timer never delays the request; the limit runs from here.
    if (pending_ && pending_->result.sameAs(result)) {
        std::weak_ptr<FileSocketSendTransport> weak = self;
        pending_->timer = clock_.schedule(limitMicros, [weak, result] {
            auto me = weak.lock();
            if (me && me->pending_ && me->pending_->result.sameAs(result))
                me->closeShared();
        });
    }
    const bool sent = co_await std::move(sending);
    if (!sent && pending_ && pending_->result.sameAs(result))
        closeShared();
    Json answer = co_await result;
    if (answer.is_null())
        co_return std::nullopt;
    co_return answer;
}

void FileSocketSendTransport::onFrame(FileFrame frame)
{
    try {
        if (closed_)
            return;
        if (!frame.isControl() || !pending_) {
            closeShared();
            return;
        }
        const Json message = frame.readControl();
        const auto accepted =
            validatedFileReceipt(message, wire_->permit()->offer(), pending_->offset, pending_->phase);
        if (!accepted) {
            closeShared();
            return;
        }
        auto pending = std::move(pending_);
        // The waiting request goes on first (it may send the next one); its timer goes after.
        pending->result.resolve(message);
        pending->timer.cancel();
    } catch (...) {
        closeShared();
    }
}

void FileSocketSendTransport::endPending()
{
    if (auto pending = std::move(pending_)) {
        pending->timer.cancel();
        pending->result.resolve(Json());
    }
}

QCoro::Task<bool> FileSocketSendTransport::close()
{
    SharedResult<bool> closing = closeShared();
    co_return co_await closing;
}

SharedResult<bool> FileSocketSendTransport::closeShared()
{
    if (closing_)
        return *closing_;
    auto keep = weak_from_this().lock();
    closed_ = true;
    endPending();
    bool ok = true;
    try {
        wire_->unsubscribe();
    } catch (...) {
        ok = false;
    }
    SharedResult<bool> result;
    closing_ = result;
    SharedResult<bool> wireClosing = wire_->close();
    // The wire's close settles at once; keep the shared shape for a later retry.
    const bool wireOk = wireClosing.isDone() && !wireClosing.failed() && wireClosing.get();
    ok = ok && wireOk;
    if (!ok)
        closing_.reset();
    result.resolve(ok);
    return result;
}

} // namespace quenlo::files
