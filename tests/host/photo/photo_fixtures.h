#pragma once
// Picture files the photo tests make for themselves: encoded by Qt's writer, with an EXIF
// orientation inserted into a JPEG, or a PNG header alone that claims any size.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cstdint>
#include <vector>

namespace quenlo::test {

inline QByteArray encodeImage(const QImage& image, const char* format, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

inline QImage decodeImage(const QByteArray& bytes)
{
    QImage image;
    image.loadFromData(bytes);
    return image;
}

// An APP1 segment holding one IFD0 entry: Orientation (tag 274) as a SHORT, big-endian.
inline QByteArray withExifOrientation(const QByteArray& jpeg, int orientation)
{
    const unsigned char app1[] = {
        0xFF, 0xE1, 0x00, 0x22,                   // APP1, length 34
        'E', 'x', 'i', 'f', 0x00, 0x00,           // Exif header
        'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, // TIFF header, IFD0 at 8
        0x00, 0x01,                               // one entry
        0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, // tag 274, SHORT, count 1
        0x00, static_cast<unsigned char>(orientation), 0x00, 0x00, // value
        0x00, 0x00, 0x00, 0x00,                   // no next IFD
    };
    QByteArray out = jpeg.left(2); // SOI
    out.append(reinterpret_cast<const char*>(app1), sizeof app1);
    out.append(jpeg.mid(2));
    return out;
}

inline std::uint32_t crc32Of(const QByteArray& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : bytes) {
        crc ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void appendBigEndian(QByteArray& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
}

// The PNG signature and an IHDR chunk for an 8-bit RGBA picture of that size, and nothing more:
// no pixel data to decode.
inline QByteArray pngHeaderOnly(std::uint32_t width, std::uint32_t height)
{
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    QByteArray chunk("IHDR");
    appendBigEndian(chunk, width);
    appendBigEndian(chunk, height);
    chunk.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    appendBigEndian(out, 13);
    out.append(chunk);
    appendBigEndian(out, crc32Of(chunk));
    return out;
}

inline QByteArray tinyGif()
{
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
                                 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                                 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    return QByteArray(reinterpret_cast<const char*>(gif), sizeof gif);
}

// A 4000 × 3000 landscape picture: a red band at the left (x < 500), a blue band at the right
// (x ≥ 3500), green above and yellow below in between. Turned upright by orientation 6 and cut to
// its centred square, only yellow (left half) and green (right half) remain.
inline QImage landscapeFixture()
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    image.fill(Qt::yellow);
    for (int y = 0; y < 1500; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 500; x < 3500; ++x)
            line[x] = qRgb(0, 255, 0);
    }
    for (int y = 0; y < 3000; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < 500; ++x)
            line[x] = qRgb(255, 0, 0);
        for (int x = 3500; x < 4000; ++x)
            line[x] = qRgb(0, 0, 255);
    }
    return image;
}

} // namespace quenlo::test
