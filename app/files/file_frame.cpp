#include "files/file_frame.h"

#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenlo::files {
namespace {

// nlohmann writes NaN and infinities as null: such a value has no JSON form and is refused.
bool allFinite(const Json& value)
{
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!allFinite(item))
                return false;
    }
    return true;
}

std::uint64_t readBigEndian64(const char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

bool validDataPayload(const QByteArray& payload)
{
    if (payload.size() < static_cast<qsizetype>(kMinFileDataPayload)
        || payload.size() > static_cast<qsizetype>(kMaxFileDataPayload))
        return false;
    const std::uint64_t offset = readBigEndian64(payload.constData());
    const std::uint64_t count = static_cast<std::uint64_t>(payload.size()) - kFileDataHeaderBytes;
    return offset <= kMaxFileOffset && count <= kMaxFileOffset - offset;
}

bool lengthFits(FileFrameKind kind, std::uint64_t length)
{
    if (kind == FileFrameKind::control)
        return length >= 1 && length <= kMaxFileControlBytes;
    return length >= kMinFileDataPayload && length <= kMaxFileDataPayload;
}

} // namespace

FileFrame FileFrame::control(const Json& message)
{
    if (!message.is_object() || !allFinite(message))
        throw FormatError("invalid_file_control");
    std::string text;
    try {
        text = dumpJson(message);
    } catch (...) {
        throw FormatError("invalid_file_control");
    }
    if (utf16Length(text) > kMaxFileControlBytes || text.empty() || text.size() > kMaxFileControlBytes)
        throw FormatError("invalid_file_control");
    return FileFrame(FileFrameKind::control, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

FileFrame FileFrame::data(std::uint64_t offset, QByteArrayView bytes)
{
    const auto count = static_cast<std::uint64_t>(bytes.size());
    if (count < 1 || count > kMaxFileChunkBytes || offset > kMaxFileOffset || count > kMaxFileOffset - offset)
        throw FormatError("invalid_file_chunk");
    QByteArray payload(static_cast<qsizetype>(kFileDataHeaderBytes + count), Qt::Uninitialized);
    for (int i = 0; i < 8; ++i)
        payload[i] = static_cast<char>((offset >> (56 - 8 * i)) & 0xFF);
    std::memcpy(payload.data() + kFileDataHeaderBytes, bytes.data(), static_cast<std::size_t>(count));
    return FileFrame(FileFrameKind::data, std::move(payload));
}

FileChunkFrame::FileChunkFrame(std::uint64_t offset, QByteArrayView bytes) : offset_(offset)
{
    const auto count = static_cast<std::uint64_t>(bytes.size());
    if (count < 1 || count > kMaxFileChunkBytes || offset > kMaxFileOffset || count > kMaxFileOffset - offset)
        throw FormatError("invalid_file_chunk");
    const std::uint64_t length = kFileDataHeaderBytes + count;
    encoded_ = QByteArray(static_cast<qsizetype>(kFileFrameHeaderBytes + length), Qt::Uninitialized);
    char* out = encoded_.data();
    out[0] = 'Q';
    out[1] = 'F';
    out[2] = char(0x01);
    out[3] = static_cast<char>(FileFrameKind::data);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i)
        out[kFileFrameHeaderBytes + i] = static_cast<char>((offset >> (56 - 8 * i)) & 0xFF);
    std::memcpy(out + kFileFrameHeaderBytes + kFileDataHeaderBytes, bytes.data(), static_cast<std::size_t>(count));
}

QByteArray FileFrame::encode() const
{
    const auto length = static_cast<std::uint64_t>(payload_.size());
    if (!lengthFits(kind_, length))
        throw FormatError("invalid_file_frame_length");
    QByteArray out;
    out.reserve(static_cast<qsizetype>(kFileFrameHeaderBytes + length));
    out.append('Q').append('F').append(char(0x01)).append(static_cast<char>(kind_));
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((length >> (24 - 8 * i)) & 0xFF));
    out.append(payload_);
    return out;
}

Json FileFrame::readControl() const
{
    if (kind_ != FileFrameKind::control)
        throw FormatError("invalid_file_control");
    const std::string_view text(payload_.constData(), static_cast<std::size_t>(payload_.size()));
    if (!isValidUtf8(text))
        throw FormatError("invalid_file_control");
    Json value;
    try {
        value = parseJsonStrict(text);
    } catch (...) {
        throw FormatError("invalid_file_control");
    }
    if (!value.is_object())
        throw FormatError("invalid_file_control");
    return value;
}

FileFrame::Data FileFrame::readData() const
{
    if (kind_ != FileFrameKind::data)
        throw FormatError("not_file_data");
    if (!validDataPayload(payload_))
        throw FormatError("invalid_file_offset");
    return Data{QByteArrayView(payload_).sliced(kFileDataHeaderBytes), readBigEndian64(payload_.constData())};
}

FileFrameDecoder::FileFrameDecoder(Sink sink) : sink_(std::move(sink)) {}

void FileFrameDecoder::fail()
{
    close();
    throw FormatError("invalid_file_frame");
}

void FileFrameDecoder::add(QByteArrayView bytes)
{
    if (closed_)
        throw StateError("file_decoder_closed");
    qsizetype position = 0;
    const qsizetype end = bytes.size();
    while (position < end && !closed_) {
        if (!payloadAllocated_) {
            const qsizetype take = std::min<qsizetype>(kFileFrameHeaderBytes - headerFilled_, end - position);
            std::memcpy(header_ + headerFilled_, bytes.data() + position, static_cast<std::size_t>(take));
            position += take;
            headerFilled_ += static_cast<std::uint32_t>(take);
            if (headerFilled_ < kFileFrameHeaderBytes)
                continue;
            if (header_[0] != 0x51 || header_[1] != 0x46 || header_[2] != 0x01 || header_[3] > 1)
                fail();
            kind_ = static_cast<FileFrameKind>(header_[3]);
            const std::uint32_t length = (std::uint32_t(header_[4]) << 24) | (std::uint32_t(header_[5]) << 16)
                | (std::uint32_t(header_[6]) << 8) | std::uint32_t(header_[7]);
            if (!lengthFits(kind_, length))
                fail();
            payload_ = QByteArray(static_cast<qsizetype>(length), Qt::Uninitialized);
            payloadAllocated_ = true;
            payloadFilled_ = 0;
        }
        const qsizetype take = std::min<qsizetype>(payload_.size() - payloadFilled_, end - position);
        std::memcpy(payload_.data() + payloadFilled_, bytes.data() + position, static_cast<std::size_t>(take));
        position += take;
        payloadFilled_ += static_cast<std::uint32_t>(take);
        if (payloadFilled_ < static_cast<std::uint32_t>(payload_.size()))
            continue;
        FileFrame frame(kind_, std::move(payload_));
        payload_ = QByteArray();
        payloadAllocated_ = false;
        payloadFilled_ = 0;
        headerFilled_ = 0;
        if (frame.kind() == FileFrameKind::data && !validDataPayload(frame.payload()))
            fail();
        try {
            sink_(std::move(frame));
        } catch (...) {
            fail();
        }
    }
}

void FileFrameDecoder::close()
{
    closed_ = true;
    payload_ = QByteArray();
    payloadAllocated_ = false;
    payloadFilled_ = 0;
    headerFilled_ = 0;
}

} // namespace quenlo::files
