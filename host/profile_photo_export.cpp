#include "profile_photo_export.h"

#include "profile_photo_normalizer.h"

extern "C" QUENLO_EXPORT std::int32_t qnl_profile_normalize(const std::uint8_t* input, std::uint32_t inputLength,
                                                            std::uint8_t* output, std::uint32_t outputCapacity,
                                                            std::uint32_t* written)
{
    if (written == nullptr)
        return quenlo::host::kPhotoUnusable;
    *written = 0;
    // Bad arguments are refused before any codec is made.
    if (input == nullptr || output == nullptr || inputLength < quenlo::host::kPhotoMinInputBytes
        || inputLength > quenlo::host::kPhotoMaxInputBytes || outputCapacity < quenlo::host::kPhotoOutputCapacity)
        return quenlo::host::kPhotoUnusable;
    try {
        auto codec = quenlo::host::makePhotoCodec();
        return quenlo::host::normalizeProfilePhoto(*codec, input, inputLength, output, outputCapacity, written);
    } catch (...) {
        *written = 0;
        return quenlo::host::kPhotoSystem;
    }
}
