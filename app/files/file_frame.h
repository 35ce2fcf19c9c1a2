#pragma once
// The frames of a file socket. A frame is "QF", version 1, a kind byte, a 32-bit big-endian
// payload length and the payload. A control frame carries one JSON object (1 to 8192 bytes of
// UTF-8); a data frame carries a 64-bit big-endian file offset and 1 to 65,536 file bytes. The
// decoder turns a socket's byte stream back into frames, checking every header before it
// allocates anything.
#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>

namespace quenlo::files {

enum class FileFrameKind : std::uint8_t { control = 0, data = 1 };

inline constexpr std::uint32_t kMaxFileControlBytes = 8192;
inline constexpr std::uint32_t kMaxFileChunkBytes = 65536;
inline constexpr std::uint32_t kFileDataHeaderBytes = 8;
inline constexpr std::uint32_t kMinFileDataPayload = kFileDataHeaderBytes + 1;
inline constexpr std::uint32_t kMaxFileDataPayload = kFileDataHeaderBytes + kMaxFileChunkBytes;
inline constexpr std::uint32_t kFileFrameHeaderBytes = 8;
// 2^53 - 1: the largest file offset and size a phone's JSON numbers carry exactly.
inline constexpr std::uint64_t kMaxFileOffset = 9007199254740991ULL;

class FileFrame {
public:
    // FormatError "invalid_file_control" when the object has no JSON form (NaN, infinity, text that
    // is not UTF-8), its text is longer than 8192 UTF-16 units, or its UTF-8 is not 1 to 8192 bytes.
    static FileFrame control(const Json& message);
    // FormatError "invalid_file_chunk" unless 1 to 65,536 bytes at an offset with
    // offset + count <= 2^53 - 1.
    static FileFrame data(std::uint64_t offset, QByteArrayView bytes);

    FileFrameKind kind() const { return kind_; }
    const QByteArray& payload() const { return payload_; }
    bool isControl() const { return kind_ == FileFrameKind::control; }

    // FormatError "invalid_file_frame_length" when the payload is outside its kind's bounds.
    QByteArray encode() const;
    // FormatError "invalid_file_control" for a data frame, bad UTF-8, bad JSON, duplicate keys or a
    // value that is not an object.
    Json readControl() const;

    struct Data {
        QByteArrayView bytes; // a view of the frame's payload
        std::uint64_t offset;
    };
    // FormatError "not_file_data" for a control frame, "invalid_file_offset" for an offset whose
    // top bits are set or that runs past 2^53 - 1.
    Data readData() const;

private:
    friend class FileFrameDecoder;
    FileFrame(FileFrameKind kind, QByteArray payload) : kind_(kind), payload_(std::move(payload)) {}

    FileFrameKind kind_;
    QByteArray payload_;
};

// One data frame as it goes on the socket: the frame's bytes built from the piece in a single copy
// (FileFrame::data and encode() would copy the piece twice), so a sender can make its next frame
// while it waits for a receipt and hand it to the socket as it stands. The same bytes as
// FileFrame::data(offset, bytes).encode().
class FileChunkFrame {
public:
    // FormatError "invalid_file_chunk" as FileFrame::data.
    FileChunkFrame(std::uint64_t offset, QByteArrayView bytes);

    std::uint64_t offset() const { return offset_; }
    // The file bytes it carries, 1 to 65,536.
    std::uint64_t count() const
    {
        return static_cast<std::uint64_t>(encoded_.size()) - kFileFrameHeaderBytes - kFileDataHeaderBytes;
    }
    const QByteArray& encoded() const { return encoded_; }

private:
    std::uint64_t offset_;
    QByteArray encoded_;
};

// One per file socket. add() consumes any piece of the stream and hands each complete frame to
// the sink in order, before looking at a later byte. Any fault (bad magic, version, kind or
// length, a bad data offset, or a failure raised by the sink) closes the decoder and raises
// FormatError "invalid_file_frame"; adding to a closed decoder raises StateError
// "file_decoder_closed". A sink that closes the decoder stops the piece without an error.
class FileFrameDecoder {
public:
    using Sink = std::function<void(FileFrame)>;
    explicit FileFrameDecoder(Sink sink);

    void add(QByteArrayView bytes);
    void close();
    bool closed() const { return closed_; }
    // Whether a payload buffer is held (for tests of the allocation rule).
    bool holdsPayload() const { return payloadAllocated_; }

private:
    void fail();

    Sink sink_;
    unsigned char header_[kFileFrameHeaderBytes] = {};
    std::uint32_t headerFilled_ = 0;
    FileFrameKind kind_ = FileFrameKind::control;
    QByteArray payload_;
    bool payloadAllocated_ = false;
    std::uint32_t payloadFilled_ = 0;
    bool closed_ = false;
};

} // namespace quenlo::files
