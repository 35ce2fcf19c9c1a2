#include "core/errors.h"
#include "files/file_frame.h"

#include <gtest/gtest.h>

#include <random>

namespace quenlo::files {
namespace {

template <typename F>
std::string frameCodeOf(F&& f)
{
    try {
        f();
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "ok";
}

QByteArray header(char version, char kind, std::uint32_t length)
{
    QByteArray h("QF");
    h.append(version).append(kind);
    for (int i = 0; i < 4; ++i)
        h.append(static_cast<char>((length >> (24 - 8 * i)) & 0xFF));
    return h;
}

QByteArray offsetBytes(std::uint64_t offset)
{
    QByteArray b;
    for (int i = 0; i < 8; ++i)
        b.append(static_cast<char>((offset >> (56 - 8 * i)) & 0xFF));
    return b;
}

TEST(FileFrame, BuildingBounds)
{
    // A JSON object whose text is `units` UTF-16 units, each non-ASCII letter taking 2 UTF-8 bytes.
    auto controlOfLength = [](std::size_t asciiFill, std::size_t twoByteLetters) {
        // {"a":"..."} is 8 characters around the value.
        std::string value(asciiFill, 'x');
        for (std::size_t i = 0; i < twoByteLetters; ++i)
            value += "\xC3\xA7"; // ç
        return Json{{"a", value}};
    };
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* code;
    };
    const std::uint64_t max = kMaxFileOffset;
    const std::vector<Case> cases = {
        {"8192 bytes", [&] { FileFrame::control(controlOfLength(8192 - 8, 0)); }, "ok"},
        {"8193 bytes", [&] { FileFrame::control(controlOfLength(8193 - 8, 0)); }, "invalid_file_control"},
        {"8192 units but 8193 bytes", [&] { FileFrame::control(controlOfLength(8192 - 8 - 1, 1)); },
         "invalid_file_control"},
        {"NaN", [] { FileFrame::control(Json{{"a", std::nan("")}}); }, "invalid_file_control"},
        {"infinity", [] { FileFrame::control(Json{{"a", HUGE_VAL}}); }, "invalid_file_control"},
        {"bad UTF-8", [] { FileFrame::control(Json{{"a", std::string("\xC3", 1)}}); }, "invalid_file_control"},
        {"not an object", [] { FileFrame::control(Json::array({1})); }, "invalid_file_control"},
        {"0 bytes", [] { FileFrame::data(0, QByteArray()); }, "invalid_file_chunk"},
        {"65,536 bytes", [] { FileFrame::data(0, QByteArray(65536, 'a')); }, "ok"},
        {"65,537 bytes", [] { FileFrame::data(0, QByteArray(65537, 'a')); }, "invalid_file_chunk"},
        {"2^53-1 and one byte", [&] { FileFrame::data(max, QByteArray(1, 'a')); }, "invalid_file_chunk"},
        {"2^53-1 - 65536 and 65536 bytes", [&] { FileFrame::data(max - 65536, QByteArray(65536, 'a')); }, "ok"},
        {"top bit", [] { FileFrame::data(1ULL << 63, QByteArray(1, 'a')); }, "invalid_file_chunk"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frameCodeOf(c.build), c.code) << c.what;
}

// The sender's ready-made data frames: the same bounds as a data frame and, byte for byte, the same
// frame, which the decoder reads back.
TEST(FileChunkFrame, SameBoundsAndBytesAsADataFrame)
{
    const std::uint64_t max = kMaxFileOffset;
    struct Case {
        std::uint64_t offset;
        qsizetype count;
    };
    const std::vector<Case> cases = {{0, 0},         {0, 1},         {0, 65536},  {0, 65537},
                                     {5, 3},         {max, 1},       {max - 1, 1}, {max - 65536, 65536},
                                     {1ULL << 63, 1}, {0x0102030405060708ULL, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", " << c.count << " bytes");
        QByteArray bytes(c.count, Qt::Uninitialized);
        for (qsizetype i = 0; i < c.count; ++i)
            bytes[i] = static_cast<char>(i * 7 + 1);
        const std::string expected = frameCodeOf([&] { FileFrame::data(c.offset, bytes); });
        ASSERT_EQ(frameCodeOf([&] { (void)FileChunkFrame(c.offset, bytes); }), expected);
        if (expected != "ok")
            continue;
        const FileChunkFrame chunk(c.offset, bytes);
        EXPECT_EQ(chunk.encoded(), FileFrame::data(c.offset, bytes).encode());
        EXPECT_EQ(chunk.offset(), c.offset);
        EXPECT_EQ(chunk.count(), static_cast<std::uint64_t>(c.count));
        std::vector<FileFrame> got;
        FileFrameDecoder decoder([&](FileFrame f) { got.push_back(std::move(f)); });
        decoder.add(chunk.encoded());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].readData().offset, c.offset);
        EXPECT_EQ(got[0].readData().bytes, QByteArrayView(bytes));
    }
}

TEST(FileFrame, ReadsBackWhatItBuilt)
{
    const FileFrame control = FileFrame::control(Json{{"kind", "file_hello"}, {"v", 1}});
    const QByteArray wire = control.encode();
    EXPECT_EQ(wire.left(8), header(1, 0, static_cast<std::uint32_t>(wire.size() - 8)));
    EXPECT_EQ(control.readControl()["kind"], "file_hello");
    EXPECT_EQ(frameCodeOf([&] { control.readData(); }), "not_file_data");

    const FileFrame data = FileFrame::data(5, QByteArray("abc"));
    const auto read = data.readData();
    EXPECT_EQ(read.offset, 5u);
    EXPECT_EQ(read.bytes, QByteArrayView("abc"));
    EXPECT_EQ(read.bytes.data(), data.payload().constData() + 8) << "a view, not a copy";
    EXPECT_EQ(frameCodeOf([&] { data.readControl(); }), "invalid_file_control");
}

TEST(FileFrame, ReadControlRefusesWhatIsNotOneObject)
{
    for (const char* payload : {"[1,2]", "\"text\"", "{\"a\":1,\"a\":2}", "{\"a\":\"\xC3\"}", "{"}) {
        std::vector<FileFrame> frames;
        FileFrameDecoder decoder([&](FileFrame f) { frames.push_back(std::move(f)); });
        QByteArray body(payload);
        decoder.add(header(1, 0, static_cast<std::uint32_t>(body.size())) + body);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frameCodeOf([&] { frames[0].readControl(); }), "invalid_file_control") << payload;
    }
}

TEST(FileFrameDecoder, RandomSplitsYieldTheSameFrames)
{
    std::mt19937 random(7);
    QByteArray stream;
    std::vector<QByteArray> expected;
    for (int i = 0; i < 40; ++i) {
        FileFrame frame = (i % 3 == 0) ? FileFrame::control(Json{{"n", i}})
                                       : FileFrame::data(static_cast<std::uint64_t>(i) * 1000,
                                                         QByteArray(1 + static_cast<int>(random() % 70000 % 65536),
                                                                    static_cast<char>(i)));
        expected.push_back(frame.payload());
        stream += frame.encode();
    }
    for (int round = 0; round < 5; ++round) {
        std::vector<QByteArray> got;
        FileFrameDecoder decoder([&](FileFrame f) { got.push_back(f.payload()); });
        qsizetype at = 0;
        while (at < stream.size()) {
            const qsizetype n = std::min<qsizetype>(stream.size() - at, round == 0 ? 1 : qsizetype(random() % 9000));
            decoder.add(QByteArrayView(stream).sliced(at, n));
            at += n;
        }
        EXPECT_EQ(got, expected) << "round " << round;
    }
}

TEST(FileFrameDecoder, RefusesBadHeadersBeforeAllocating)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool refusedAtLastByte;
    };
    const std::vector<Case> cases = {
        {"version 2", header(2, 0, 5), true},
        {"kind 2", header(1, 2, 5), true},
        {"bad magic", QByteArray("QG") + header(1, 0, 5).mid(2), true},
        {"control length 0", header(1, 0, 0), true},
        {"control length 8193", header(1, 0, 8193), true},
        {"data length 8", header(1, 1, 8), true},
        {"data length 65,545", header(1, 1, 65545), true},
        {"length 2^32 - 1", header(1, 1, 0xFFFFFFFFu), true},
    };
    for (const auto& c : cases) {
        int frames = 0;
        FileFrameDecoder decoder([&](FileFrame) { ++frames; });
        decoder.add(c.bytes.left(7));
        EXPECT_FALSE(decoder.closed()) << c.what << ": refused only once all 8 header bytes are in";
        EXPECT_EQ(frameCodeOf([&] { decoder.add(c.bytes.mid(7)); }), "invalid_file_frame") << c.what;
        EXPECT_FALSE(decoder.holdsPayload()) << c.what;
        EXPECT_EQ(frameCodeOf([&] { decoder.add(QByteArray("x")); }), "file_decoder_closed") << c.what;
        EXPECT_EQ(frames, 0);
    }
}

TEST(FileFrameDecoder, RefusesBadDataOffsetsAndSinkFailures)
{
    for (const std::uint64_t offset : {std::uint64_t(1) << 63, kMaxFileOffset, kMaxFileOffset + 1}) {
        FileFrameDecoder decoder([](FileFrame) { FAIL() << "no frame"; });
        const QByteArray body = offsetBytes(offset) + QByteArray("ab");
        EXPECT_EQ(frameCodeOf([&] { decoder.add(header(1, 1, static_cast<std::uint32_t>(body.size())) + body); }),
                  "invalid_file_frame");
    }
    // A sink failure closes the decoder; a sink that closes the decoder drops the rest quietly.
    const QByteArray two = FileFrame::control(Json{{"a", 1}}).encode() + FileFrame::control(Json{{"b", 2}}).encode();
    FileFrameDecoder failing([](FileFrame) { throw std::runtime_error("sink"); });
    EXPECT_EQ(frameCodeOf([&] { failing.add(two); }), "invalid_file_frame");
    EXPECT_TRUE(failing.closed());
    int seen = 0;
    FileFrameDecoder* self = nullptr;
    FileFrameDecoder closing([&](FileFrame) {
        ++seen;
        self->close();
    });
    self = &closing;
    EXPECT_EQ(frameCodeOf([&] { closing.add(two); }), "ok");
    EXPECT_EQ(seen, 1);
}

} // namespace
} // namespace quenlo::files
