#pragma once
// Reads a GStreamer debug log written with GST_DEBUG_NO_COLOR and finds what the media layer's log
// cap must keep out of it: keying material anywhere, and detailed lines (FIXME and below) of the
// WebRTC, DTLS, SRTP and ICE categories.
#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

struct GstLogScan {
    std::size_t lines = 0;
    // Detailed lines of every other category: shows full debugging really was on.
    std::size_t detailedElsewhere = 0;
    std::vector<std::string> findings;
};

// Nothing when the file cannot be opened.
std::optional<GstLogScan> scanGstLog(const QString& path);

} // namespace quenlo::test
