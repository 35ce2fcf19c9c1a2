#include "brand_icon.h"

#include <QBuffer>
#include <QPainter>
#include <QPixmap>
#include <QtEndian>

#include <vector>

namespace quenlo::host {

QImage renderBrandMark(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // 96 dpi whatever the screen: the PNG entry of the icon file carries it, and the file must come
    // out the same from a windowless tool and from a test.
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x25, 0x63, 0xEB));
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.26, size * 0.26);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0xDC, 0xEA, 0xFF), size * 0.09));
    painter.drawEllipse(QRectF(size * 0.27, size * 0.27, size * 0.46, size * 0.46));
    return image;
}

QIcon brandIcon()
{
    QIcon icon;
    for (const int size : kBrandIconSizes)
        icon.addPixmap(QPixmap::fromImage(renderBrandMark(size)));
    return icon;
}

namespace {

void put16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void put32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// One icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA rows bottom-up, then the
// 1-bit AND mask (rows padded to 32 bits; set where the pixel is fully transparent).
QByteArray dibEntry(const QImage& mark)
{
    const QImage image = mark.convertToFormat(QImage::Format_ARGB32);
    const int size = image.width();
    QByteArray out;
    put32(out, 40);
    put32(out, static_cast<quint32>(size));
    put32(out, static_cast<quint32>(size * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0); // BI_RGB
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x) {
            const QRgb p = line[x];
            out.append(static_cast<char>(qBlue(p)));
            out.append(static_cast<char>(qGreen(p)));
            out.append(static_cast<char>(qRed(p)));
            out.append(static_cast<char>(qAlpha(p)));
        }
    }
    const int maskStride = ((size + 31) / 32) * 4;
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x)
            if (qAlpha(line[x]) == 0)
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        out.append(row);
    }
    return out;
}

QByteArray pngEntry(const QImage& mark)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    mark.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
    return png;
}

} // namespace

QByteArray brandIconFile()
{
    std::vector<QByteArray> images;
    for (const int size : kBrandIconSizes) {
        const QImage mark = renderBrandMark(size);
        images.push_back(size >= 256 ? pngEntry(mark) : dibEntry(mark));
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = kBrandIconSizes[i];
        out.append(static_cast<char>(size >= 256 ? 0 : size)); // 0 means 256
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append('\0'); // no palette
        out.append('\0');
        put16(out, 1);  // planes
        put16(out, 32); // bits per pixel
        put32(out, static_cast<quint32>(images[i].size()));
        put32(out, offset);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images)
        out.append(image);
    return out;
}

} // namespace quenlo::host
