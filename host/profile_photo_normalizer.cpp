#include "profile_photo_normalizer.h"

#include <algorithm>
#include <cstring>

namespace quenlo::host {

void turnedSize(int orientation, std::uint32_t width, std::uint32_t height, std::uint32_t& turnedWidth,
                std::uint32_t& turnedHeight)
{
    const bool swaps = orientation >= 5 && orientation <= 8;
    turnedWidth = swaps ? height : width;
    turnedHeight = swaps ? width : height;
}

PhotoCrop centredSquare(int orientation, std::uint32_t width, std::uint32_t height)
{
    if (orientation < 1 || orientation > 8)
        orientation = 1;
    std::uint32_t tw = 0;
    std::uint32_t th = 0;
    turnedSize(orientation, width, height, tw, th);
    const std::uint32_t s = std::min(tw, th);
    PhotoCrop crop;
    crop.orientation = orientation;
    crop.turned = {(tw - s) / 2, (th - s) / 2, s, s};
    // Map the square's two corners back to the stored picture (edge coordinates, so the mapping
    // is exact); the stored square is the box around them.
    const auto back = [&](std::int64_t u, std::int64_t v, std::int64_t& x, std::int64_t& y) {
        const std::int64_t W = width;
        const std::int64_t H = height;
        switch (orientation) {
        case 2: x = W - u; y = v; break;
        case 3: x = W - u; y = H - v; break;
        case 4: x = u; y = H - v; break;
        case 5: x = v; y = u; break;
        case 6: x = v; y = H - u; break;
        case 7: x = W - v; y = H - u; break;
        case 8: x = W - v; y = u; break;
        default: x = u; y = v; break;
        }
    };
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    back(crop.turned.left, crop.turned.top, x0, y0);
    back(std::int64_t(crop.turned.left) + s, std::int64_t(crop.turned.top) + s, x1, y1);
    crop.source = {static_cast<std::uint32_t>(std::min(x0, x1)), static_cast<std::uint32_t>(std::min(y0, y1)), s, s};
    return crop;
}

void flattenOverWhite(const std::uint8_t* rgba, std::uint8_t* bgr)
{
    for (std::size_t i = 0; i < std::size_t(kPhotoSide) * kPhotoSide; ++i) {
        const std::uint8_t* p = rgba + i * 4;
        std::uint8_t* q = bgr + i * 3;
        q[0] = overWhite(p[2], p[3]);
        q[1] = overWhite(p[1], p[3]);
        q[2] = overWhite(p[0], p[3]);
    }
}

std::int32_t normalizeProfilePhoto(PhotoCodec& codec, const std::uint8_t* input, std::uint32_t inputLength,
                                   std::uint8_t* output, std::uint32_t outputCapacity, std::uint32_t* written)
{
    if (written == nullptr)
        return kPhotoUnusable;
    *written = 0;
    if (input == nullptr || output == nullptr || inputLength < kPhotoMinInputBytes || inputLength > kPhotoMaxInputBytes
        || outputCapacity < kPhotoOutputCapacity)
        return kPhotoUnusable;
    try {
        if (codec.start() != kPhotoOk)
            return kPhotoSystem;
        PhotoHeader header;
        if (codec.open(input, inputLength, header) != kPhotoOk)
            return kPhotoUnusable;
        if (header.container != PhotoContainer::jpeg && header.container != PhotoContainer::png)
            return kPhotoUnusable;
        if (header.width < 1 || header.height < 1 || header.width > kPhotoMaxSide || header.height > kPhotoMaxSide
            || std::uint64_t(header.width) * header.height > kPhotoMaxPixels)
            return kPhotoUnusable;
        int orientation = codec.orientation();
        if (orientation < 2 || orientation > 8)
            orientation = 1;
        const PhotoCrop crop = centredSquare(orientation, header.width, header.height);
        std::vector<std::uint8_t> rgba(kPhotoRgbaBytes, 0);
        if (codec.renderSquare(crop, rgba.data()) != kPhotoOk)
            return kPhotoUnusable;
        std::vector<std::uint8_t> bgr(kPhotoBgrBytes, 0);
        flattenOverWhite(rgba.data(), bgr.data());
        std::vector<std::uint8_t> jpeg;
        if (codec.encodeJpeg(bgr.data(), jpeg) != kPhotoOk)
            return kPhotoSystem;
        // One quality only: a picture whose JPEG does not fit is not encoded again.
        if (jpeg.empty() || jpeg.size() > kPhotoOutputCapacity)
            return kPhotoSystem;
        std::memcpy(output, jpeg.data(), jpeg.size());
        *written = static_cast<std::uint32_t>(jpeg.size());
        return kPhotoOk;
    } catch (...) {
        *written = 0;
        return kPhotoSystem;
    }
}

} // namespace quenlo::host
