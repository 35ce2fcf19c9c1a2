// The executable's icon file: seven sizes of the brand mark at 32 bits per pixel, in the layout
// the Windows resource compiler and shell read, and the copy kept in the tree for the resource
// script is exactly what the drawing gives today (regenerate it with tools/brand_icon).
#include "brand_icon.h"

#include <QFile>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

namespace quenlo::host {
namespace {

quint16 read16(const QByteArray& b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }
quint32 read32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }

// Decodes one DIB entry (32-bit BGRA rows bottom-up, then the AND mask) into an image.
QImage decodeDib(const QByteArray& entry, int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    const int pixels = 40;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int at = pixels + ((size - 1 - y) * size + x) * 4;
            image.setPixel(x, y, qRgba(static_cast<uchar>(entry[at + 2]), static_cast<uchar>(entry[at + 1]),
                                       static_cast<uchar>(entry[at]), static_cast<uchar>(entry[at + 3])));
        }
    return image;
}

TEST(BrandIcon, SevenSizesThatDecodeToTheDrawing)
{
    const QByteArray file = brandIconFile();
    ASSERT_GE(file.size(), 6);
    EXPECT_EQ(read16(file, 0), 0);
    EXPECT_EQ(read16(file, 2), 1) << "an icon, not a cursor";
    ASSERT_EQ(read16(file, 4), 7);
    quint32 expectedOffset = 6 + 16 * 7;
    for (int i = 0; i < 7; ++i) {
        const int size = kBrandIconSizes[static_cast<std::size_t>(i)];
        SCOPED_TRACE(size);
        const int at = 6 + 16 * i;
        EXPECT_EQ(static_cast<uchar>(file[at]), size == 256 ? 0 : size);
        EXPECT_EQ(static_cast<uchar>(file[at + 1]), size == 256 ? 0 : size);
        EXPECT_EQ(read16(file, at + 4), 1);
        EXPECT_EQ(read16(file, at + 6), 32);
        const quint32 bytes = read32(file, at + 8);
        const quint32 offset = read32(file, at + 12);
        EXPECT_EQ(offset, expectedOffset) << "entries follow one another";
        ASSERT_LE(offset + bytes, static_cast<quint32>(file.size()));
        expectedOffset = offset + bytes;
        const QByteArray entry = file.mid(static_cast<int>(offset), static_cast<int>(bytes));

        const QImage drawn = renderBrandMark(size).convertToFormat(QImage::Format_ARGB32);
        QImage decoded;
        if (size == 256) {
            ASSERT_TRUE(entry.startsWith("\x89PNG")) << "the large size is PNG-compressed";
            decoded = QImage::fromData(entry, "PNG").convertToFormat(QImage::Format_ARGB32);
        } else {
            ASSERT_EQ(read32(entry, 0), 40u);
            EXPECT_EQ(static_cast<int>(read32(entry, 8)), size * 2) << "colour rows and mask rows";
            EXPECT_EQ(read16(entry, 14), 32);
            const int maskStride = ((size + 31) / 32) * 4;
            EXPECT_EQ(static_cast<int>(entry.size()), 40 + size * size * 4 + maskStride * size);
            decoded = decodeDib(entry, size);
            // A corner of the rounded square is transparent: its mask bit is set (rows bottom-up).
            const int maskTopRow = 40 + size * size * 4 + maskStride * (size - 1);
            EXPECT_TRUE(static_cast<uchar>(entry[maskTopRow]) & 0x80);
        }
        ASSERT_EQ(decoded.size(), drawn.size());
        EXPECT_EQ(decoded, drawn);
        // Inside the left edge, away from the ring: the brand blue, opaque.
        EXPECT_EQ(decoded.pixelColor(std::max(1, size / 10), size / 2), QColor(0x25, 0x63, 0xEB));
    }
    EXPECT_EQ(expectedOffset, static_cast<quint32>(file.size())) << "nothing after the last entry";
}

TEST(BrandIcon, TheResourceScriptsIconIsTheCurrentDrawing)
{
    // QT_TESTCASE_SOURCEDIR: the tests/ folder of the source tree.
    const QString path = QStringLiteral(QT_TESTCASE_SOURCEDIR "/../host/win32/quenlo.ico");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_TRUE(file.readAll() == brandIconFile())
        << "host/win32/quenlo.ico is stale: run quenlo-brand-icon host/win32/quenlo.ico";
}

} // namespace
} // namespace quenlo::host
