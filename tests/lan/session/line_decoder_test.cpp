#include "core/errors.h"
#include "lan/session/line_channel.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

struct Outcome {
    std::vector<std::string> lines;
    std::string error = "none"; // the code of the first failure; the decoder is not fed after it
};

Outcome feed(const std::vector<std::string>& chunks)
{
    Outcome out;
    LineDecoder decoder([&](std::string line) { out.lines.push_back(std::move(line)); });
    for (const auto& chunk : chunks) {
        try {
            decoder.add(chunk);
        } catch (const FormatError& e) {
            out.error = e.code();
            break;
        }
    }
    return out;
}

TEST(LineDecoder, ChunkingTable)
{
    const std::string full(8192, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}"}, "none"},
        {"split across chunks", {"{\"a\"", ":1}\n{\"b", "\":2}", "\n"}, {"{\"a\":1}", "{\"b\":2}"}, "none"},
        {"line feed alone in its chunk", {"abc", "\n"}, {"abc"}, "none"},
        {"three lines in one chunk", {"a\nb\nc\n"}, {"a", "b", "c"}, "none"},
        {"incomplete tail waits", {"a\nb"}, {"a"}, "none"},
        {"carriage return only", {"\r\n"}, {"\r"}, "none"},
        {"carriage return kept", {"a\r\n"}, {"a\r"}, "none"},
        {"empty first line", {"\n"}, {}, "empty_message"},
        {"two line feeds", {"a\n\nb\n"}, {"a"}, "empty_message"},
        {"two line feeds across chunks", {"a\n", "\n"}, {"a"}, "empty_message"},
        {"invalid UTF-8", {"ok\n\xFF\nlater\n"}, {"ok"}, "invalid_utf8"},
        {"truncated sequence", {"\xC3", "\n"}, {}, "invalid_utf8"},
        {"encoded surrogate", {"\xED\xA0\x80\n"}, {}, "invalid_utf8"},
        {"sequence split across chunks", {"\xF0\x9F", "\x98\x80\n"}, {"\xF0\x9F\x98\x80"}, "none"},
        {"8192 bytes", {full + "\n"}, {full}, "none"},
        {"8192 bytes in pieces", {full.substr(0, 5000), full.substr(5000), "\n"}, {full}, "none"},
        {"8193 bytes", {full + "x\n"}, {}, "message_too_large"},
        {"8193rd byte in a later chunk", {full, "x"}, {}, "message_too_large"},
        {"8192 bytes then a carriage return", {full + "\r\n"}, {}, "message_too_large"},
        {"limit is per line", {"a\n" + full + "\n" + full + "\n"}, {"a", full, full}, "none"},
    };
    for (const auto& c : cases) {
        const Outcome out = feed(c.chunks);
        EXPECT_EQ(out.lines, c.lines) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
    }
}

TEST(LineDecoder, ByteByByteEqualsWhole)
{
    const std::string stream = "{\"v\":1}\n\r\n\xC3\xA9t\xC3\xA9\n" + std::string(8192, 'q') + "\nlast\npartial";
    std::vector<std::string> bytes;
    for (char c : stream)
        bytes.emplace_back(1, c);
    const Outcome whole = feed({stream});
    const Outcome single = feed(bytes);
    EXPECT_EQ(whole.error, "none");
    EXPECT_EQ(single.lines, whole.lines);
    EXPECT_EQ(whole.lines.size(), 5u);
}

TEST(LineDecoder, HandlerFailureStopsTheChunk)
{
    std::vector<std::string> seen;
    LineDecoder decoder([&](std::string line) {
        seen.push_back(line);
        if (line == "b")
            throw std::runtime_error("handler failed");
    });
    EXPECT_THROW(decoder.add("a\nb\nc\n"), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(LineDecoder, FailureDropsThePartialLine)
{
    LineDecoder decoder([](std::string) {});
    decoder.add("abc");
    EXPECT_EQ(decoder.buffered(), 3u);
    EXPECT_THROW(decoder.add(std::string(8190, 'x')), FormatError);
    EXPECT_EQ(decoder.buffered(), 0u);
}

} // namespace
} // namespace quenlo
