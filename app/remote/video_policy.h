#pragma once
// The fixed rules of a screen share's one video track: the three quality presets and the sender
// encoding made from them, the watch on the frame size the encoder really produces, and the
// validator that admits only a single-video, DTLS-keyed, bundled session description.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::remote {

// In this order; the default choice is balanced.
enum class VideoQuality { economy, balanced, detail };

constexpr VideoQuality kDefaultVideoQuality = VideoQuality::balanced;

struct VideoQualityLimits {
    int maxLongSide;
    int maxShortSide;
    int maxFrameRate;
    std::int64_t maxBitrate; // bit/s
};

VideoQualityLimits limitsOf(VideoQuality quality);
// "economy", "balanced", "detail": the name the preset travels by.
std::string_view qualityName(VideoQuality quality);
std::optional<VideoQuality> qualityFromName(std::string_view name);
// The picker's Turkish label and hint (the English table holds their translations).
std::string_view qualityLabel(VideoQuality quality);
std::string_view qualityHint(VideoQuality quality);

// One entry of the sender's encodings.
struct VideoEncoding {
    bool active = true;
    std::int64_t maxBitrate = 0;
    int maxFramerate = 0;
    int numTemporalLayers = 1;
    double scaleResolutionDownBy = 1.0;
    std::string priority = "low";

    Json toJson() const;
    friend bool operator==(const VideoEncoding&, const VideoEncoding&) = default;
};

// A value counts as a frame dimension when it is an integer, a text of 1 to 5 decimal digits or
// a finite whole number written with a fraction part, from 1 to 32,768.
std::optional<int> readDimension(const Json& value);

// The down-scale that brings width × height inside the preset (1 when already inside).
double scaleFor(VideoQuality quality, int width, int height);
// The sender encoding for a track whose settings may hold "width" and "height".
VideoEncoding encodingFor(VideoQuality quality, const Json& trackSettings);

// Watches the encoder's real frame size and works out a stronger down-scale when it exceeds the
// preset. One per peer; everything on the UI thread.
class EncodedVideoBudget {
public:
    // A correction is made at most this often.
    static constexpr std::int64_t kCorrectionIntervalMicros = 2'000'000;
    // Corrections allowed since the last frame that fitted.
    static constexpr int kMaxCorrections = 3;
    // A frame may exceed a side by this many pixels and still fit.
    static constexpr int kSideTolerance = 2;
    static constexpr double kMaxScale = 64.0;

    EncodedVideoBudget(VideoQuality quality, double initialScale);

    // The frame size of the newest outbound statistics at monotonic time `nowMicros`: a new
    // scale to ask the sender for, or nothing. Throws StateError "Encoder did not honor video
    // budget" and "Invalid encoder scale".
    std::optional<double> observe(const Json& width, const Json& height, std::int64_t nowMicros);
    // The sender took `scale`.
    void accept(double scale) { scale_ = scale; }

    VideoQuality quality() const { return quality_; }
    double scale() const { return scale_; }
    int corrections() const { return corrections_; }

private:
    VideoQuality quality_;
    double scale_;
    std::optional<std::int64_t> lastCorrection_;
    int corrections_ = 0;
};

enum class RemoteSdpKind { screenOffer, viewerAnswer };

struct RemoteSdpPolicy {
    static constexpr std::size_t kMaxBytes = 65'536;
    static constexpr std::size_t kMaxLines = 2048;
    static constexpr std::size_t kMaxLineLength = 4096;
    // The media identity ("a=mid:") of the one video section. Throws FormatError
    // "Invalid video-only SDP" at the first broken rule; never repairs a description.
    static std::string validate(std::string_view sdp, RemoteSdpKind kind);
};

} // namespace quenlo::remote
