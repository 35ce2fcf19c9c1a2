// Fuzzes the phone line protocol: the input is cut into chunks, split into lines by LineDecoder
// and every line decoded by Frame::decode. Beyond "no crash, no sanitizer report", each input
// checks that:
// - the decoder fails only with its own codes, and the chunking never changes which lines it
//   delivers or how it fails;
// - Frame::decode fails only with ProtocolException and one of its five reasons;
// - a decoded frame passes validatePayload() and decodes to the same frame once re-encoded.
#include "core/errors.h"
#include "core/protocol/frame.h"
#include "lan/session/line_channel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quenlo::Frame;

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "fuzz_line_protocol: %s\n", what);
    std::abort();
}

struct Outcome {
    std::vector<std::string> lines;
    std::string error = "none";
};

// Feeds the stream in chunks of the given sizes (the last chunk takes the rest).
Outcome splitLines(std::string_view stream, std::uint32_t seed)
{
    Outcome out;
    quenlo::LineDecoder decoder([&](std::string line) { out.lines.push_back(std::move(line)); });
    std::size_t pos = 0;
    std::uint32_t state = seed;
    while (pos < stream.size()) {
        std::size_t length = stream.size() - pos;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            length = std::min<std::size_t>(length, 1 + (state >> 16) % 97);
        }
        try {
            decoder.add(stream.substr(pos, length));
        } catch (const quenlo::FormatError& e) {
            out.error = e.code();
            return out;
        }
        pos += length;
    }
    return out;
}

bool isDecoderCode(const std::string& code)
{
    return code == "none" || code == "empty_message" || code == "message_too_large" || code == "invalid_utf8";
}

bool isFrameReason(const std::string& reason)
{
    return reason == "message_too_large" || reason == "invalid_json" || reason == "invalid_envelope"
        || reason == "unknown_command" || reason == "invalid_payload";
}

void checkFrame(std::string_view line)
{
    std::optional<Frame> frame;
    try {
        frame.emplace(Frame::decode(line));
    } catch (const quenlo::ProtocolException& e) {
        if (!isFrameReason(e.reason()))
            violated("Frame::decode raised an unknown reason");
        return;
    }
    if (line.size() > Frame::kMaxLineBytes)
        violated("Frame::decode accepted an oversized line");
    try {
        frame->validatePayload();
    } catch (const quenlo::ProtocolException&) {
        violated("a decoded frame failed validatePayload");
    }
    // The compact form can be longer than the received one (a real written as 1e2 comes back
    // as 100.0), so only lines that still fit must decode again.
    const std::string again = quenlo::dumpJson(frame->toJson());
    if (again.size() > Frame::kMaxLineBytes)
        return;
    Frame second = [&] {
        try {
            return Frame::decode(again);
        } catch (const quenlo::ProtocolException&) {
            violated("a re-encoded frame no longer decodes");
        }
    }();
    if (second.session() != frame->session() || second.epoch() != frame->epoch() || second.seq() != frame->seq()
        || second.command() != frame->command()
        || quenlo::dumpJson(second.payload()) != quenlo::dumpJson(frame->payload()))
        violated("a re-encoded frame decodes differently");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the chunking; the rest is the byte stream.
    const std::uint32_t seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Outcome whole = splitLines(stream, 0);
    if (!isDecoderCode(whole.error))
        violated("LineDecoder raised an unknown code");
    const Outcome chunked = splitLines(stream, seed);
    if (chunked.lines != whole.lines || chunked.error != whole.error)
        violated("chunking changed what LineDecoder delivered");

    for (const auto& line : whole.lines)
        checkFrame(line);
    // The raw input as one line reaches the size check and the JSON parser with any bytes.
    checkFrame(stream);
    return 0;
}
