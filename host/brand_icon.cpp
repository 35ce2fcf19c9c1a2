#include "brand_icon.h"

#include <QPixmap>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <vector>

namespace quenlo::host {

namespace {

// The mark is drawn by this file alone, in integers: Qt's antialiasing rasterizer works in floating
// point and picks its code paths by the processor, so its pixels changed with the machine and with
// the optimiser, and the icon file kept in the tree could not match every build.
//
// Each pixel is sampled on a kSamples × kSamples grid. Positions are integers in units of
// 1/(400 · kSamples) pixel: a sample centre sits at 200 · (2j + 1) for the j-th sample from the
// edge, and every length of the drawing (a whole number of 200ths of the side) is exact.
constexpr int kSamples = 16;
constexpr qint64 kSampleStep = 400;

// Largest r with r² <= n (n >= 0), in integers.
qint64 isqrt(qint64 n)
{
    qint64 r = 0;
    for (qint64 bit = qint64{1} << 62; bit != 0; bit >>= 2) {
        if (n >= r + bit) {
            n -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The sample columns j whose centres lie in [lo, hi], clipped to the image.
struct SampleSpan {
    qint64 first = 0;
    qint64 last = -1; // empty when last < first
};

SampleSpan samplesWithin(qint64 lo, qint64 hi, qint64 columns)
{
    // centre(j) = 200 (2j + 1) = 400 j + 200
    SampleSpan span{std::max<qint64>(0, -floorDiv(-(lo - 200), kSampleStep)),
                    std::min<qint64>(columns - 1, floorDiv(hi - 200, kSampleStep))};
    return span;
}

// How many samples of pixel column x lie in the span.
int samplesOfPixel(const SampleSpan& span, int x)
{
    const qint64 first = std::max<qint64>(span.first, qint64{x} * kSamples);
    const qint64 last = std::min<qint64>(span.last, qint64{x} * kSamples + kSamples - 1);
    return last >= first ? static_cast<int>(last - first + 1) : 0;
}

} // namespace

QImage renderBrandMark(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // 96 dpi whatever the screen, as the icon file's PNG entry says.
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    if (size <= 0)
        return image;

    // The side in position units, and the drawing in 200ths of it: the square's corner radius is
    // 0.26 of the side; the ring is centred, 0.46 of the side across its middle line and 0.09 wide.
    const qint64 side = qint64{size} * kSamples * kSampleStep;
    const qint64 unit = side / 200;
    const qint64 corner = 52 * unit;
    const qint64 centre = 100 * unit;
    const qint64 ringOuter = 55 * unit;
    const qint64 ringInner = 37 * unit;
    const qint64 columns = qint64{size} * kSamples;

    const QRgb blue = qRgb(0x25, 0x63, 0xEB);
    const QRgb pale = qRgb(0xDC, 0xEA, 0xFF);
    std::vector<int> square(static_cast<std::size_t>(size));
    std::vector<int> ring(static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y) {
        std::fill(square.begin(), square.end(), 0);
        std::fill(ring.begin(), ring.end(), 0);
        for (int row = 0; row < kSamples; ++row) {
            const qint64 sy = (qint64{y} * kSamples + row) * kSampleStep + 200;
            // The rounded square: inside its corner circles where a corner applies.
            qint64 inset = 0;
            const qint64 dyCorner = sy < corner ? corner - sy : (sy > side - corner ? sy - (side - corner) : 0);
            if (dyCorner > 0)
                inset = corner - isqrt(corner * corner - dyCorner * dyCorner);
            const SampleSpan inSquare = samplesWithin(inset, side - inset, columns);
            // The ring: within the outer circle and not strictly inside the inner one. It lies
            // wholly inside the square.
            const qint64 dy = sy - centre;
            SampleSpan outer;
            SampleSpan hole;
            if (dy * dy <= ringOuter * ringOuter) {
                const qint64 half = isqrt(ringOuter * ringOuter - dy * dy);
                outer = samplesWithin(centre - half, centre + half, columns);
            }
            const qint64 holeRoom = ringInner * ringInner - dy * dy;
            if (holeRoom > 0) {
                const qint64 half = isqrt(holeRoom - 1);
                hole = samplesWithin(centre - half, centre + half, columns);
            }
            for (int x = 0; x < size; ++x) {
                square[static_cast<std::size_t>(x)] += samplesOfPixel(inSquare, x);
                ring[static_cast<std::size_t>(x)] += samplesOfPixel(outer, x) - samplesOfPixel(hole, x);
            }
        }
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size; ++x) {
            const int covered = square[static_cast<std::size_t>(x)];
            if (covered == 0)
                continue;
            const int onRing = ring[static_cast<std::size_t>(x)];
            const int onBlue = covered - onRing;
            // Straight (not premultiplied) colour: the covered samples' mean, rounded.
            const auto mean = [&](int (*channel)(QRgb)) {
                return (onBlue * channel(blue) + onRing * channel(pale) + covered / 2) / covered;
            };
            const int all = kSamples * kSamples;
            line[x] = qRgba(mean(qRed), mean(qGreen), mean(qBlue), (covered * 255 + all / 2) / all);
        }
    }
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

// The PNG entry is written here too, so its bytes depend on no image or compression library's
// version: 8-bit RGBA rows without filters, compressed by a small deflate of fixed Huffman codes
// whose matches repeat the pixel to the left or the one above (the mark is mostly flat colour).
class BitWriter {
public:
    explicit BitWriter(QByteArray& out) : out_(out) {}
    // Plain bit fields go least significant bit first.
    void bits(quint32 value, int count)
    {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1u);
    }
    // Huffman codes go most significant bit first.
    void code(quint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bit((value >> i) & 1u);
    }
    void flush()
    {
        if (used_ != 0)
            out_.append(static_cast<char>(byte_));
        byte_ = 0;
        used_ = 0;
    }

private:
    void bit(quint32 b)
    {
        byte_ = static_cast<quint8>(byte_ | (b << used_));
        if (++used_ == 8)
            flush();
    }
    QByteArray& out_;
    quint8 byte_ = 0;
    int used_ = 0;
};

// A literal or length symbol in the fixed code.
void fixedSymbol(BitWriter& w, int symbol)
{
    if (symbol <= 143)
        w.code(static_cast<quint32>(0x30 + symbol), 8);
    else if (symbol <= 255)
        w.code(static_cast<quint32>(0x190 + symbol - 144), 9);
    else if (symbol <= 279)
        w.code(static_cast<quint32>(symbol - 256), 7);
    else
        w.code(static_cast<quint32>(0xC0 + symbol - 280), 8);
}

void fixedMatch(BitWriter& w, int length, int distance)
{
    static constexpr std::array<int, 29> lengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::array<int, 29> lengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::array<int, 30> distanceBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                      33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr std::array<int, 30> distanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    std::size_t l = lengthBase.size() - 1;
    while (lengthBase[l] > length)
        --l;
    fixedSymbol(w, 257 + static_cast<int>(l));
    w.bits(static_cast<quint32>(length - lengthBase[l]), lengthExtra[l]);
    std::size_t d = distanceBase.size() - 1;
    while (distanceBase[d] > distance)
        --d;
    w.code(static_cast<quint32>(d), 5);
    w.bits(static_cast<quint32>(distance - distanceBase[d]), distanceExtra[d]);
}

// A zlib stream of one fixed-code deflate block.
QByteArray zlibStream(const QByteArray& data, int rowBytes)
{
    QByteArray out;
    out.append('\x78');
    out.append('\x01');
    BitWriter w(out);
    w.bits(1, 1); // the last block
    w.bits(1, 2); // fixed Huffman codes
    const auto* p = reinterpret_cast<const uchar*>(data.constData());
    const int n = static_cast<int>(data.size());
    int i = 0;
    while (i < n) {
        int bestLength = 0;
        int bestDistance = 0;
        for (const int distance : {4, rowBytes}) {
            if (distance > i)
                continue;
            int length = 0;
            while (length < 258 && i + length < n && p[i + length] == p[i + length - distance])
                ++length;
            if (length > bestLength) {
                bestLength = length;
                bestDistance = distance;
            }
        }
        if (bestLength >= 3) {
            fixedMatch(w, bestLength, bestDistance);
            i += bestLength;
        } else {
            fixedSymbol(w, p[i]);
            ++i;
        }
    }
    fixedSymbol(w, 256); // end of block
    w.flush();
    quint32 a = 1;
    quint32 b = 0;
    for (int k = 0; k < n; ++k) {
        a = (a + p[k]) % 65521;
        b = (b + a) % 65521;
    }
    char sum[4];
    qToBigEndian((b << 16) | a, sum);
    out.append(sum, 4);
    return out;
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<uchar>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void pngChunk(QByteArray& out, const char* type, const QByteArray& data)
{
    char length[4];
    qToBigEndian(static_cast<quint32>(data.size()), length);
    out.append(length, 4);
    const QByteArray body = QByteArray(type, 4) + data;
    out.append(body);
    char crc[4];
    qToBigEndian(crc32(body), crc);
    out.append(crc, 4);
}

QByteArray be32(quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    return QByteArray(b, 4);
}

QByteArray pngEntry(const QImage& mark)
{
    const QImage image = mark.convertToFormat(QImage::Format_ARGB32);
    const int width = image.width();
    const int height = image.height();
    QByteArray rows;
    rows.reserve((width * 4 + 1) * height);
    for (int y = 0; y < height; ++y) {
        rows.append('\0'); // no filter
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            rows.append(static_cast<char>(qRed(line[x])));
            rows.append(static_cast<char>(qGreen(line[x])));
            rows.append(static_cast<char>(qBlue(line[x])));
            rows.append(static_cast<char>(qAlpha(line[x])));
        }
    }
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    // 8 bits a sample, RGBA, deflate, adaptive filtering, no interlace.
    pngChunk(png, "IHDR", be32(static_cast<quint32>(width)) + be32(static_cast<quint32>(height)) +
                              QByteArray("\x08\x06\x00\x00\x00", 5));
    // 96 dpi (3780 pixels a metre) both ways.
    pngChunk(png, "pHYs", be32(static_cast<quint32>(image.dotsPerMeterX())) +
                              be32(static_cast<quint32>(image.dotsPerMeterY())) + QByteArray(1, '\x01'));
    pngChunk(png, "IDAT", zlibStream(rows, width * 4 + 1));
    pngChunk(png, "IEND", QByteArray());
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
