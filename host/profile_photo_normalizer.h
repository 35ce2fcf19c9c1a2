#pragma once
// The profile photo normaliser behind the export qnl_profile_normalize: the checks and pixel rules
// that are the same on every system (argument and size limits, which orientation turns how, the
// centred square, laying transparency over white, the result's size), around an image codec that
// does the decoding, turning, cutting, scaling and JPEG encoding (WIC on Windows, Qt's image
// reader and writer here). Plain C++ so the Windows side compiles against it.
#include <cstdint>
#include <memory>
#include <vector>

namespace quenlo::host {

inline constexpr std::uint32_t kPhotoMinInputBytes = 4;
inline constexpr std::uint32_t kPhotoMaxInputBytes = 12'582'912;
inline constexpr std::uint32_t kPhotoOutputCapacity = 80'000;
inline constexpr std::uint32_t kPhotoMaxSide = 8192;
inline constexpr std::uint64_t kPhotoMaxPixels = 16'000'000;
inline constexpr int kPhotoSide = 256;
inline constexpr std::size_t kPhotoRgbaBytes = kPhotoSide * kPhotoSide * 4; // 262,144
inline constexpr std::size_t kPhotoBgrBytes = kPhotoSide * kPhotoSide * 3;  // 196,608
// The one JPEG quality (0.85 on the WIC scale).
inline constexpr int kPhotoJpegQuality = 85;

// Result codes of the export.
inline constexpr std::int32_t kPhotoOk = 0;
inline constexpr std::int32_t kPhotoUnusable = 1; // arguments, image, or reading/turning/cutting/scaling
inline constexpr std::int32_t kPhotoSystem = 2;   // codec system, encoding or copying out

enum class PhotoContainer { jpeg, png, other };

struct PhotoHeader {
    PhotoContainer container = PhotoContainer::other;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A rectangle in pixels.
struct PhotoRect {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhotoRect&, const PhotoRect&) = default;
};

// What to cut: the orientation (1 upright, 2..8 as the JPEG's EXIF orientation says), the square
// in the turned picture, and the same square in the stored (unturned) picture, so a codec may cut
// before or after turning.
struct PhotoCrop {
    int orientation = 1;
    PhotoRect turned;
    PhotoRect source;
};

class PhotoCodec {
public:
    virtual ~PhotoCodec() = default;
    // Readies the codec's system for this thread: kPhotoOk or kPhotoSystem.
    virtual std::int32_t start() = 0;
    // Reads the container and the size from the header only, before any pixel is decoded:
    // kPhotoOk or kPhotoUnusable.
    virtual std::int32_t open(const std::uint8_t* data, std::uint32_t length, PhotoHeader& header) = 0;
    // The stored orientation: a JPEG's EXIF value 2..8, else 1.
    virtual int orientation() = 0;
    // Turns, cuts and scales to 256 × 256 straight (not premultiplied) RGBA, 1024-byte rows:
    // kPhotoOk or kPhotoUnusable.
    virtual std::int32_t renderSquare(const PhotoCrop& crop, std::uint8_t* rgba) = 0;
    // A JPEG of the 256 × 256 BGR pixels (768-byte rows) at kPhotoJpegQuality: kPhotoOk or
    // kPhotoSystem.
    virtual std::int32_t encodeJpeg(const std::uint8_t* bgr, std::vector<std::uint8_t>& jpeg) = 0;
};

// The codec of this system (Qt here, WIC on Windows).
std::unique_ptr<PhotoCodec> makePhotoCodec();

// The size of the picture once turned by the orientation (5..8 swap the sides).
void turnedSize(int orientation, std::uint32_t width, std::uint32_t height, std::uint32_t& turnedWidth,
                std::uint32_t& turnedHeight);
// The largest centred square of the turned picture, in turned and in stored coordinates.
PhotoCrop centredSquare(int orientation, std::uint32_t width, std::uint32_t height);
// One colour channel of a pixel laid over white: 255 − ⌊((255 − c) × a + 127) ÷ 255⌋.
inline std::uint8_t overWhite(std::uint8_t channel, std::uint8_t alpha)
{
    return static_cast<std::uint8_t>(255 - ((255 - channel) * alpha + 127) / 255);
}
// Straight RGBA (262,144 bytes) laid over white, written as BGR (196,608 bytes).
void flattenOverWhite(const std::uint8_t* rgba, std::uint8_t* bgr);

// The whole export on a given codec. Never throws.
std::int32_t normalizeProfilePhoto(PhotoCodec& codec, const std::uint8_t* input, std::uint32_t inputLength,
                                   std::uint8_t* output, std::uint32_t outputCapacity, std::uint32_t* written);

} // namespace quenlo::host
