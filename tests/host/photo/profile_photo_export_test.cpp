// The profile photo export on pictures the tests make: argument and size checks before any pixel
// is decoded, JPEG and PNG only (judged by content), EXIF orientation, the centred square, white
// under transparency, and the one-quality rule reached through a codec seam.
#include "profile_photo_export.h"
#include "profile_photo_normalizer.h"
#include "photo_fixtures.h"

#include "quenlo/platform/vjoy_driver.h"

#include <QColor>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace quenlo::test {
namespace {

using namespace quenlo::host;

// The system's codec, counting what was asked of it; the encoder can be made to give too much.
class CountingCodec final : public PhotoCodec {
public:
    std::int32_t start() override
    {
        ++starts;
        return inner->start();
    }
    std::int32_t open(const std::uint8_t* data, std::uint32_t length, PhotoHeader& header) override
    {
        ++opens;
        return inner->open(data, length, header);
    }
    int orientation() override { return inner->orientation(); }
    std::int32_t renderSquare(const PhotoCrop& crop, std::uint8_t* rgba) override
    {
        ++renders;
        lastCrop = crop;
        return inner->renderSquare(crop, rgba);
    }
    std::int32_t encodeJpeg(const std::uint8_t* bgr, std::vector<std::uint8_t>& jpeg) override
    {
        const std::int32_t code = inner->encodeJpeg(bgr, jpeg);
        if (oversize)
            jpeg.assign(kPhotoOutputCapacity + 1, 0xAB);
        return code;
    }

    std::unique_ptr<PhotoCodec> inner = makePhotoCodec();
    int starts = 0;
    int opens = 0;
    int renders = 0;
    bool oversize = false;
    PhotoCrop lastCrop;
};

struct Outcome {
    std::int32_t code = -1;
    QByteArray jpeg;
    std::uint32_t written = 0;
};

Outcome normalize(PhotoCodec& codec, const QByteArray& input, std::uint32_t capacity = kPhotoOutputCapacity)
{
    std::vector<std::uint8_t> output(capacity, 0);
    Outcome outcome;
    outcome.written = 12345;
    outcome.code = normalizeProfilePhoto(codec, reinterpret_cast<const std::uint8_t*>(input.constData()),
                                         std::uint32_t(input.size()), output.data(), capacity, &outcome.written);
    outcome.jpeg = QByteArray(reinterpret_cast<const char*>(output.data()), qsizetype(outcome.written));
    return outcome;
}

using ExportFunction = std::int32_t (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t*);

TEST(ProfilePhotoExport, IsFoundByNameAndRefusesBadArgumentsUntouched)
{
    auto exported = reinterpret_cast<ExportFunction>(platform::ownExport("qnl_profile_normalize"));
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported, &qnl_profile_normalize);

    const QByteArray jpeg = encodeImage(landscapeFixture().scaled(400, 300), "jpeg");
    std::vector<std::uint8_t> out(kPhotoOutputCapacity, 0);
    const auto* in = reinterpret_cast<const std::uint8_t*>(jpeg.constData());
    struct Case {
        const char* name;
        const std::uint8_t* input;
        std::uint32_t length;
        std::uint8_t* output;
        std::uint32_t capacity;
    } cases[] = {
        {"3-byte input", in, 3, out.data(), kPhotoOutputCapacity},
        {"79,999-byte output", in, std::uint32_t(jpeg.size()), out.data(), kPhotoOutputCapacity - 1},
        {"input over 12 MiB", in, kPhotoMaxInputBytes + 1, out.data(), kPhotoOutputCapacity},
        {"no input", nullptr, 100, out.data(), kPhotoOutputCapacity},
        {"no output", in, std::uint32_t(jpeg.size()), nullptr, kPhotoOutputCapacity},
    };
    for (const auto& c : cases) {
        CountingCodec codec;
        std::uint32_t written = 777;
        EXPECT_EQ(normalizeProfilePhoto(codec, c.input, c.length, c.output, c.capacity, &written), kPhotoUnusable)
            << c.name;
        EXPECT_EQ(written, 0u) << c.name;
        EXPECT_EQ(codec.starts, 0) << c.name << ": the codec was touched";
        written = 777;
        EXPECT_EQ(exported(c.input, c.length, c.output, c.capacity, &written), kPhotoUnusable) << c.name;
        EXPECT_EQ(written, 0u) << c.name;
    }
    EXPECT_EQ(exported(in, std::uint32_t(jpeg.size()), out.data(), kPhotoOutputCapacity, nullptr), kPhotoUnusable);

    // The same picture with good arguments goes through the export.
    std::uint32_t written = 0;
    ASSERT_EQ(exported(in, std::uint32_t(jpeg.size()), out.data(), kPhotoOutputCapacity, &written), kPhotoOk);
    const QImage result = decodeImage(QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(written)));
    EXPECT_EQ(result.size(), QSize(256, 256));
}

TEST(ProfilePhotoExport, RefusesOtherFormatsAndOversizedPicturesFromTheHeader)
{
    QImage small(40, 30, QImage::Format_RGB32);
    small.fill(Qt::darkCyan);
    QImage tooWide(8193, 10, QImage::Format_RGB32);
    tooWide.fill(Qt::darkCyan);
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"GIF", tinyGif()},
        {"BMP", encodeImage(small, "bmp")},
        {"PNG header claiming 5000 x 4000", pngHeaderOnly(5000, 4000)},
        {"PNG header claiming 8192 x 8192", pngHeaderOnly(8192, 8192)},
        {"PNG of 8193 x 10", encodeImage(tooWide, "png")},
        {"text", QByteArray("not a picture at all")},
        {"JPEG named by nothing but its first bytes", QByteArray("\xFF\xD8\xFF\xE0garbage", 11)},
    };
    for (const auto& c : cases) {
        CountingCodec codec;
        const Outcome outcome = normalize(codec, c.bytes);
        EXPECT_EQ(outcome.code, kPhotoUnusable) << c.name;
        EXPECT_EQ(outcome.written, 0u) << c.name;
        EXPECT_EQ(codec.renders, 0) << c.name << ": pixels were decoded";
    }
}

QRgb pixel(const QImage& image, int x, int y)
{
    return image.pixel(x, y);
}

bool near(QRgb actual, QColor expected, int tolerance = 40)
{
    return std::abs(qRed(actual) - expected.red()) <= tolerance && std::abs(qGreen(actual) - expected.green()) <= tolerance
        && std::abs(qBlue(actual) - expected.blue()) <= tolerance;
}

TEST(ProfilePhotoExport, TurnsAJpegByItsExifOrientationAndCutsTheCentredSquare)
{
    const QByteArray plain = encodeImage(landscapeFixture(), "jpeg", 90);
    const QColor green(0, 255, 0);
    const QColor yellow(Qt::yellow);
    // Colours at the middle of the left, right, top and bottom edges of the result.
    struct Case {
        int orientation;
        QColor left, right, top, bottom;
    } cases[] = {
        {1, green, yellow, green, yellow}, // no EXIF turn: upper half green (left/right sampled at mid-height)
        {3, yellow, green, yellow, green},
        {6, yellow, green, yellow, green},
        {8, green, yellow, green, yellow},
    };
    for (const auto& c : cases) {
        const QByteArray input = c.orientation == 1 ? plain : withExifOrientation(plain, c.orientation);
        CountingCodec codec;
        const Outcome outcome = normalize(codec, input);
        ASSERT_EQ(outcome.code, kPhotoOk) << c.orientation;
        ASSERT_GE(outcome.jpeg.size(), 4);
        EXPECT_EQ(static_cast<unsigned char>(outcome.jpeg[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(outcome.jpeg[1]), 0xD8);
        EXPECT_LE(outcome.written, kPhotoOutputCapacity);
        const QImage result = decodeImage(outcome.jpeg);
        ASSERT_EQ(result.size(), QSize(256, 256)) << c.orientation;
        if (c.orientation == 6 || c.orientation == 8) {
            EXPECT_TRUE(near(pixel(result, 20, 128), c.left)) << c.orientation;
            EXPECT_TRUE(near(pixel(result, 235, 128), c.right)) << c.orientation;
        } else {
            EXPECT_TRUE(near(pixel(result, 128, 20), c.top)) << c.orientation;
            EXPECT_TRUE(near(pixel(result, 128, 235), c.bottom)) << c.orientation;
        }
        // The red and blue bands lie outside the square in every orientation.
        for (int i = 0; i < 256; i += 15) {
            for (QRgb edge : {pixel(result, 0, i), pixel(result, 255, i), pixel(result, i, 0), pixel(result, i, 255)}) {
                EXPECT_FALSE(near(edge, QColor(255, 0, 0), 60)) << c.orientation << " at " << i;
                EXPECT_FALSE(near(edge, QColor(0, 0, 255), 60)) << c.orientation << " at " << i;
            }
        }
    }
}

TEST(ProfilePhotoExport, EveryExifOrientationStandsThePictureUpright)
{
    // A square of four colours, so nothing is cut and each quadrant shows where it ended up:
    // red top left, green top right, blue bottom left, yellow bottom right as stored.
    const QColor red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), yellow(255, 255, 0);
    QImage stored(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            stored.setPixel(x, y, (y < 32 ? (x < 32 ? red : green) : (x < 32 ? blue : yellow)).rgb());
    const QByteArray plain = encodeImage(stored, "jpeg", 95);
    // The upright picture's quadrants by the EXIF meaning of each value.
    struct Case {
        int orientation;
        const char* meaning;
        QColor topLeft, topRight, bottomLeft, bottomRight;
    } cases[] = {
        {1, "as stored", red, green, blue, yellow},
        {2, "mirrored left to right", green, red, yellow, blue},
        {3, "turned 180", yellow, blue, green, red},
        {4, "mirrored top to bottom", blue, yellow, red, green},
        {5, "mirrored along the main diagonal", red, blue, green, yellow},
        {6, "turned 90 clockwise", blue, red, yellow, green},
        {7, "mirrored along the other diagonal", yellow, green, blue, red},
        {8, "turned 90 anticlockwise", green, yellow, red, blue},
    };
    for (const auto& c : cases) {
        CountingCodec codec;
        const Outcome outcome = normalize(codec, withExifOrientation(plain, c.orientation));
        ASSERT_EQ(outcome.code, kPhotoOk) << c.orientation;
        const QImage result = decodeImage(outcome.jpeg);
        ASSERT_EQ(result.size(), QSize(256, 256)) << c.orientation;
        const struct {
            const char* where;
            QPoint at;
            QColor expected;
        } quadrants[] = {{"top left", {64, 64}, c.topLeft},
                         {"top right", {192, 64}, c.topRight},
                         {"bottom left", {64, 192}, c.bottomLeft},
                         {"bottom right", {192, 192}, c.bottomRight}};
        for (const auto& q : quadrants)
            EXPECT_TRUE(near(result.pixel(q.at), q.expected))
                << "orientation " << c.orientation << " (" << c.meaning << "), " << q.where << ": got "
                << QColor(result.pixel(q.at)).name().toStdString() << ", want " << q.expected.name().toStdString();
    }
}

TEST(ProfilePhotoExport, CentredSquareInTurnedAndStoredCoordinates)
{
    struct Case {
        int orientation;
        std::uint32_t width, height;
        PhotoRect turned, source;
    } cases[] = {
        {1, 4000, 3000, {500, 0, 3000, 3000}, {500, 0, 3000, 3000}},
        {6, 4000, 3000, {0, 500, 3000, 3000}, {500, 0, 3000, 3000}},
        // Odd margins: the whole division happens on the turned picture, as the codec turns first.
        {8, 6, 3, {0, 1, 3, 3}, {2, 0, 3, 3}},
        {6, 6, 3, {0, 1, 3, 3}, {1, 0, 3, 3}},
        {3, 6, 3, {1, 0, 3, 3}, {2, 0, 3, 3}},
        {2, 3, 6, {0, 1, 3, 3}, {0, 1, 3, 3}},
        {4, 3, 6, {0, 1, 3, 3}, {0, 2, 3, 3}},
        {5, 6, 3, {0, 1, 3, 3}, {1, 0, 3, 3}},
        {7, 6, 3, {0, 1, 3, 3}, {2, 0, 3, 3}},
        {9, 6, 3, {1, 0, 3, 3}, {1, 0, 3, 3}}, // unknown values do not turn
    };
    for (const auto& c : cases) {
        const PhotoCrop crop = centredSquare(c.orientation, c.width, c.height);
        EXPECT_EQ(crop.turned, c.turned) << c.orientation << " " << c.width << "x" << c.height;
        EXPECT_EQ(crop.source, c.source) << c.orientation << " " << c.width << "x" << c.height;
    }
}

TEST(ProfilePhotoExport, LaysTransparencyOverWhite)
{
    struct Channel {
        int c, a, out;
    } channels[] = {{0, 128, 127}, {200, 255, 200}, {0, 255, 0}, {17, 0, 255}, {255, 0, 255}, {100, 1, 254}};
    for (const auto& ch : channels)
        EXPECT_EQ(overWhite(std::uint8_t(ch.c), std::uint8_t(ch.a)), ch.out) << ch.c << "/" << ch.a;

    struct Case {
        const char* name;
        QColor fill;
        QColor expected;
    } cases[] = {
        {"fully transparent", QColor(0, 0, 0, 0), QColor(255, 255, 255)},
        {"fully transparent with a hidden colour", QColor(200, 0, 0, 0), QColor(255, 255, 255)},
        {"half-transparent black", QColor(0, 0, 0, 128), QColor(127, 127, 127)},
        {"opaque", QColor(30, 90, 200), QColor(30, 90, 200)},
    };
    for (const auto& c : cases) {
        QImage image(300, 200, QImage::Format_ARGB32);
        image.fill(c.fill);
        CountingCodec codec;
        const Outcome outcome = normalize(codec, encodeImage(image, "png"));
        ASSERT_EQ(outcome.code, kPhotoOk) << c.name;
        const QImage result = decodeImage(outcome.jpeg);
        for (QPoint p : {QPoint(0, 0), QPoint(128, 128), QPoint(255, 255)})
            EXPECT_TRUE(near(result.pixel(p), c.expected, 3)) << c.name << ": " << qRed(result.pixel(p));
    }
}

TEST(ProfilePhotoExport, OneQualityOnlyAndAResultThatDoesNotFitIsRefused)
{
    // A detailed picture still fits at the one quality.
    QImage noise(1024, 1024, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb(int(random() & 255), int(random() & 255), int(random() & 255)));
    const QByteArray input = encodeImage(noise, "png");
    {
        CountingCodec codec;
        const Outcome outcome = normalize(codec, input);
        ASSERT_EQ(outcome.code, kPhotoOk);
        EXPECT_GT(outcome.written, 20'000u);
        EXPECT_LE(outcome.written, kPhotoOutputCapacity);
    }
    // An encoder answering more than 80,000 bytes: code 2, nothing written, no second try.
    CountingCodec codec;
    codec.oversize = true;
    const Outcome outcome = normalize(codec, input);
    EXPECT_EQ(outcome.code, kPhotoSystem);
    EXPECT_EQ(outcome.written, 0u);
    EXPECT_EQ(codec.renders, 1);
}

} // namespace
} // namespace quenlo::test
