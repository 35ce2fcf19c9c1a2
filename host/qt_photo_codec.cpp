// The photo codec of this system: Qt's image reader and writer. The format is judged by content
// (never by a file name), the size comes from the header before any pixel is decoded, the
// orientation only from a JPEG's EXIF data, and the picture is cut before it is turned or scaled,
// so a JPEG decodes no more than its square. Qt's own allocation limit of the image reader stays
// as a second bound behind the portable pixel limits.
#include "profile_photo_normalizer.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>

#include <cstring>
#include <optional>

namespace quenlo::host {

namespace {

int exifOrientation(QImageIOHandler::Transformations t)
{
    // The reader reports the EXIF value as a transformation; read it back as that value.
    switch (int(t)) {
    case QImageIOHandler::TransformationMirror: return 2;
    case QImageIOHandler::TransformationRotate180: return 3;
    case QImageIOHandler::TransformationFlip: return 4;
    // Qt reads EXIF 5 (transpose) as a flip then a quarter turn and EXIF 7 (transverse) as a
    // mirror then a quarter turn.
    case QImageIOHandler::TransformationFlipAndRotate90: return 5;
    case QImageIOHandler::TransformationRotate90: return 6;
    case QImageIOHandler::TransformationMirrorAndRotate90: return 7;
    case QImageIOHandler::TransformationRotate270: return 8;
    default: return 1;
    }
}

// Turns a (square) picture by the orientation: rotations clockwise, then a horizontal mirror.
QImage turned(const QImage& image, int orientation)
{
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: return image.mirrored(true, true);
    case 4: return image.mirrored(false, true);
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: return image.transformed(QTransform().rotate(90));
    case 7: return image.transformed(QTransform().rotate(270)).mirrored(true, false);
    case 8: return image.transformed(QTransform().rotate(270));
    default: return image;
    }
}

class QtPhotoCodec final : public PhotoCodec {
public:
    std::int32_t start() override { return kPhotoOk; }

    std::int32_t open(const std::uint8_t* data, std::uint32_t length, PhotoHeader& header) override
    {
        bytes_ = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(length));
        buffer_.setData(bytes_);
        if (!buffer_.open(QIODevice::ReadOnly))
            return kPhotoUnusable;
        reader_.setDevice(&buffer_);
        reader_.setDecideFormatFromContent(true);
        reader_.setAutoTransform(false);
        const QByteArray format = reader_.format();
        if (format == "jpeg")
            header.container = PhotoContainer::jpeg;
        else if (format == "png")
            header.container = PhotoContainer::png;
        else
            return kPhotoUnusable;
        const QSize size = reader_.size();
        if (!size.isValid() || size.width() <= 0 || size.height() <= 0)
            return kPhotoUnusable;
        header.width = std::uint32_t(size.width());
        header.height = std::uint32_t(size.height());
        container_ = header.container;
        return kPhotoOk;
    }

    int orientation() override
    {
        if (container_ != PhotoContainer::jpeg)
            return 1;
        return exifOrientation(reader_.transformation());
    }

    std::int32_t renderSquare(const PhotoCrop& crop, std::uint8_t* rgba) override
    {
        const PhotoRect& r = crop.source;
        reader_.setClipRect(QRect(int(r.left), int(r.top), int(r.width), int(r.height)));
        QImage square;
        if (!reader_.read(&square) || square.isNull())
            return kPhotoUnusable;
        // Scaled with alpha premultiplied, so a transparent pixel's hidden colour never bleeds.
        square = square.convertToFormat(square.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                 : QImage::Format_RGB32);
        square = turned(square, crop.orientation);
        if (square.width() != square.height())
            return kPhotoUnusable;
        QImage scaled = square.scaled(kPhotoSide, kPhotoSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGBA8888);
        if (scaled.isNull() || scaled.width() != kPhotoSide || scaled.height() != kPhotoSide)
            return kPhotoUnusable;
        for (int y = 0; y < kPhotoSide; ++y)
            std::memcpy(rgba + std::size_t(y) * kPhotoSide * 4, scaled.constScanLine(y), std::size_t(kPhotoSide) * 4);
        return kPhotoOk;
    }

    std::int32_t encodeJpeg(const std::uint8_t* bgr, std::vector<std::uint8_t>& jpeg) override
    {
        const QImage image(bgr, kPhotoSide, kPhotoSide, kPhotoSide * 3, QImage::Format_BGR888);
        QByteArray encoded;
        QBuffer out(&encoded);
        if (!out.open(QIODevice::WriteOnly))
            return kPhotoSystem;
        QImageWriter writer(&out, "jpeg");
        writer.setQuality(kPhotoJpegQuality);
        if (!writer.write(image))
            return kPhotoSystem;
        jpeg.assign(encoded.constBegin(), encoded.constEnd());
        return kPhotoOk;
    }

private:
    QByteArray bytes_;
    QBuffer buffer_;
    QImageReader reader_;
    PhotoContainer container_ = PhotoContainer::other;
};

} // namespace

std::unique_ptr<PhotoCodec> makePhotoCodec()
{
    return std::make_unique<QtPhotoCodec>();
}

} // namespace quenlo::host
