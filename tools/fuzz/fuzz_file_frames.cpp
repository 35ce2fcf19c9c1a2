// Fuzzes what a phone can put on a file socket and on its line's file messages: the file frame
// decoder, fed the input whole and in pieces, and the control parsers behind it (the offer, the
// receipt check, the socket handshake match, the scope's "file_control_ready" match and the control
// channel's handling of a phone line). Beyond "no crash, no sanitizer report", each input checks
// that:
// - the frames do not depend on how the stream is cut: the same frames, in the same order, and
//   the same fault, whether the bytes come at once or in pieces;
// - every frame delivered encodes back to exactly the bytes it was read from;
// - after a fault the decoder refuses every later piece as closed;
// - an offer that parses gives back a message that parses to the same offer;
// - a receipt is accepted only for its own phase and offset;
// - the channel never raises, and after a malformed offer it is closed.
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "files/file_control_channel.h"
#include "files/file_control_scope.h"
#include "files/file_frame.h"
#include "files/file_socket_transfer.h"
#include "files/file_socket_wire.h"
#include "files/local_file_binding.h"
#include "files/local_file_offer.h"
#include "fuzz_support.h"

#include <string>
#include <vector>

namespace {

using namespace quenlo;
using namespace quenlo::files;
using quenlo::fuzz::violated;

constexpr const char* kTarget = "fuzz_file_frames";
const std::string kSession = "fuzz-session";
const std::string kEpoch(48, 'a');
const std::string kOfferId(48, 'b');
const std::string kNonce(48, 'c');
const std::string kFingerprint(64, 'd');

struct Decoded {
    std::vector<FileFrame> frames;
    bool failed = false;
    std::size_t consumedBeforeFault = 0;
};

Decoded decode(QByteArrayView bytes, std::size_t piece)
{
    Decoded out;
    FileFrameDecoder decoder([&](FileFrame frame) { out.frames.push_back(std::move(frame)); });
    for (qsizetype at = 0; at < bytes.size(); at += static_cast<qsizetype>(piece)) {
        try {
            decoder.add(bytes.sliced(at, std::min<qsizetype>(static_cast<qsizetype>(piece), bytes.size() - at)));
        } catch (const FormatError&) {
            out.failed = true;
            bool refused = false;
            try {
                decoder.add(QByteArrayView("Q", 1));
            } catch (const StateError&) {
                refused = true;
            }
            if (!refused)
                violated(kTarget, "a decoder took bytes after a fault");
            break;
        }
    }
    return out;
}

LocalFileOffer agreedOffer()
{
    return LocalFileOffer{kSession, kEpoch, kOfferId, "rapor.pdf", 1000};
}

void checkControl(const Json& message)
{
    // The offer: parse, write back, parse again.
    try {
        const LocalFileOffer offer = LocalFileOffer::parse(message);
        const LocalFileOffer again = LocalFileOffer::parse(offer.toMessage());
        if (again.session != offer.session || again.epoch != offer.epoch || again.id != offer.id ||
            again.name != offer.name || again.size != offer.size)
            violated(kTarget, "an offer does not survive its own message");
    } catch (const FormatError&) {
    }

    // The receipt check: one phase and one offset at most.
    const LocalFileOffer offer = agreedOffer();
    int acceptedAs = 0;
    for (const char* phase : {"offer", "chunk", "complete"}) {
        const std::uint64_t offset = message.is_object() && message.contains("offset") &&
                                             message["offset"].is_number_unsigned()
                                         ? message["offset"].get<std::uint64_t>()
                                         : 0;
        if (validatedFileReceipt(message, offer, offset, phase))
            ++acceptedAs;
        if (validatedFileReceipt(message, offer, offset + 1, phase))
            violated(kTarget, "a receipt passed for an offset it does not name");
    }
    if (acceptedAs > 1)
        violated(kTarget, "a receipt passed for two phases");

    // The scope's handshake and the socket's.
    const FileControlScope scope(kSession, kEpoch);
    (void)scope.matches(message);
    auto binding = std::make_shared<LocalFileBinding>(kSession, kEpoch, kFingerprint, [] { return true; });
    FileSocketPermit permit(offer, binding, kNonce, [] { return true; }, systemClock());
    (void)permit.matches(message, "file_hello", FileSocketRole::send);
    (void)permit.matches(message, "file_ready");
}

void checkChannel(const Json& message)
{
    auto binding = std::make_shared<LocalFileBinding>(kSession, kEpoch, kFingerprint, [] { return true; });
    std::vector<Json> sent;
    auto channel = std::make_shared<FileControlChannel>(
        binding, [](auto) {}, [](auto, bool) {}, [](auto) {}, [&](const Json& m) { sent.push_back(m); });
    // An exchange of the desktop, so decisions and cancellations have something to reach.
    auto outgoing = channel->offer(agreedOffer());
    if (!outgoing)
        violated(kTarget, "the desktop's own offer was not reserved");
    bool malformedOffer = false;
    if (message.is_object() && message.value("kind", Json()) == "file_offer") {
        try {
            (void)LocalFileOffer::parse(message);
        } catch (const FormatError&) {
            malformedOffer = true;
        }
    }
    try {
        (void)channel->receive(message);
    } catch (...) {
        violated(kTarget, "the control channel raised");
    }
    if (malformedOffer && channel->available())
        violated(kTarget, "a malformed offer left the channel open");
    channel->close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quenlo::fuzz::application();
    if (size == 0)
        return 0;
    // The first byte picks the piece size; the rest is the stream.
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    const Decoded whole = decode(stream, static_cast<std::size_t>(std::max<qsizetype>(stream.size(), 1)));
    const Decoded pieces = decode(stream, piece);
    if (whole.failed != pieces.failed || whole.frames.size() != pieces.frames.size())
        violated(kTarget, "the frames depend on how the stream is cut");
    qsizetype at = 0;
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        const FileFrame& frame = whole.frames[i];
        if (frame.kind() != pieces.frames[i].kind() || frame.payload() != pieces.frames[i].payload())
            violated(kTarget, "the frames depend on how the stream is cut");
        const QByteArray encoded = frame.encode();
        if (encoded.size() > stream.size() - at || stream.sliced(at, encoded.size()) != QByteArrayView(encoded))
            violated(kTarget, "a frame does not encode back to its bytes");
        at += encoded.size();
        if (!frame.isControl()) {
            const auto piece = frame.readData();
            if (piece.bytes.size() < 1 || piece.offset + static_cast<std::uint64_t>(piece.bytes.size()) > kMaxFileOffset)
                violated(kTarget, "a data frame passed with a bad offset or length");
            continue;
        }
        Json message;
        try {
            message = frame.readControl();
        } catch (const FormatError&) {
            continue;
        }
        checkControl(message);
        checkChannel(message);
    }
    return 0;
}
