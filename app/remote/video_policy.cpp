#include "remote/video_policy.h"

#include "core/errors.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quenlo::remote {

namespace {

constexpr int kMaxDimension = 32'768;

const char* const kInvalidSdp = "Invalid video-only SDP";

[[noreturn]] void refuse()
{
    throw FormatError(kInvalidSdp);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool allOf(std::string_view text, bool (*allowed)(char))
{
    return std::all_of(text.begin(), text.end(), allowed);
}

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isIceChar(char c)
{
    return isAlnum(c) || c == '+' || c == '/';
}
bool isMidChar(char c)
{
    return isAlnum(c) || c == '_' || c == '-';
}

bool isFingerprint(std::string_view value)
{
    constexpr std::string_view kAlgorithm = "sha-256 ";
    if (!startsWith(value, kAlgorithm))
        return false;
    value.remove_prefix(kAlgorithm.size());
    // 32 hexadecimal pairs joined by colons.
    if (value.size() != 32 * 3 - 1)
        return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? value[i] != ':' : !isHex(value[i]))
            return false;
    }
    return true;
}

bool lengthWithin(std::string_view value, std::size_t least, std::size_t most)
{
    return value.size() >= least && value.size() <= most;
}

// Code points of a UTF-8 text (continuation bytes are not counted).
std::size_t codePoints(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool isForbiddenControl(unsigned char c)
{
    return (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

std::vector<std::string_view> splitWhitespace(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool isPayloadType(std::string_view field)
{
    if (field.empty() || field.size() > 3 || !allOf(field, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoi(std::string(field)) <= 127;
}

using Lines = std::vector<std::string_view>;

// The values of the lines that begin with `prefix`.
std::vector<std::string_view> valuesOf(const Lines& lines, std::string_view prefix)
{
    std::vector<std::string_view> values;
    for (auto line : lines) {
        if (startsWith(line, prefix))
            values.push_back(line.substr(prefix.size()));
    }
    return values;
}

// A session-level attribute: at most one line in each part, both agreeing, at least one present;
// the media part's value first.
std::string_view sessionAttribute(const Lines& session, const Lines& media, std::string_view prefix)
{
    const auto inMedia = valuesOf(media, prefix);
    const auto inSession = valuesOf(session, prefix);
    if (inMedia.size() > 1 || inSession.size() > 1 || (inMedia.empty() && inSession.empty()))
        refuse();
    if (!inMedia.empty() && !inSession.empty() && inMedia.front() != inSession.front())
        refuse();
    return inMedia.empty() ? inSession.front() : inMedia.front();
}

} // namespace

VideoQualityLimits limitsOf(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::economy:
        return {960, 540, 15, 1'200'000};
    case VideoQuality::balanced:
        return {1280, 720, 30, 3'000'000};
    case VideoQuality::detail:
        return {1920, 1080, 30, 6'000'000};
    }
    return {1280, 720, 30, 3'000'000};
}

std::string_view qualityName(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::economy:
        return "economy";
    case VideoQuality::balanced:
        return "balanced";
    case VideoQuality::detail:
        return "detail";
    }
    return "balanced";
}

std::optional<VideoQuality> qualityFromName(std::string_view name)
{
    for (auto quality : {VideoQuality::economy, VideoQuality::balanced, VideoQuality::detail}) {
        if (qualityName(quality) == name)
            return quality;
    }
    return std::nullopt;
}

std::string_view qualityLabel(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::economy:
        return "Tasarruf";
    case VideoQuality::balanced:
        return "Dengeli";
    case VideoQuality::detail:
        return "Ayrıntılı";
    }
    return "Dengeli";
}

std::string_view qualityHint(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::economy:
        return "Daha az veri, daha düşük akıcılık";
    case VideoQuality::balanced:
        return "Günlük kullanım için dengeli görüntü";
    case VideoQuality::detail:
        return "Daha net görüntü, daha fazla veri";
    }
    return "Günlük kullanım için dengeli görüntü";
}

Json VideoEncoding::toJson() const
{
    Json json = Json::object();
    json["active"] = active;
    json["maxBitrate"] = maxBitrate;
    json["maxFramerate"] = maxFramerate;
    json["numTemporalLayers"] = numTemporalLayers;
    json["scaleResolutionDownBy"] = scaleResolutionDownBy;
    json["priority"] = priority;
    return json;
}

std::optional<int> readDimension(const Json& value)
{
    double number = 0;
    if (isJsonInteger(value)) {
        const auto whole = jsonInt64(value);
        if (!whole)
            return std::nullopt;
        if (*whole < 1 || *whole > kMaxDimension)
            return std::nullopt;
        return static_cast<int>(*whole);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 5 || !allOf(text, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        number = std::stod(text);
    } else if (value.is_number_float()) {
        number = value.get<double>();
        if (!std::isfinite(number) || std::floor(number) != number)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (number < 1 || number > kMaxDimension)
        return std::nullopt;
    return static_cast<int>(number);
}

double scaleFor(VideoQuality quality, int width, int height)
{
    const auto limits = limitsOf(quality);
    const int longSide = std::max(width, height);
    const int shortSide = std::min(width, height);
    return std::max({1.0, static_cast<double>(longSide) / limits.maxLongSide,
                     static_cast<double>(shortSide) / limits.maxShortSide});
}

VideoEncoding encodingFor(VideoQuality quality, const Json& trackSettings)
{
    const auto limits = limitsOf(quality);
    VideoEncoding encoding;
    encoding.maxBitrate = limits.maxBitrate;
    encoding.maxFramerate = limits.maxFrameRate;
    if (trackSettings.is_object() && trackSettings.contains("width") && trackSettings.contains("height")) {
        const auto width = readDimension(trackSettings["width"]);
        const auto height = readDimension(trackSettings["height"]);
        if (width && height)
            encoding.scaleResolutionDownBy = scaleFor(quality, *width, *height);
    }
    return encoding;
}

EncodedVideoBudget::EncodedVideoBudget(VideoQuality quality, double initialScale)
    : quality_(quality), scale_(initialScale)
{
    if (!std::isfinite(initialScale) || initialScale < 1 || initialScale > kMaxScale)
        throw StateError("Invalid encoder scale");
}

std::optional<double> EncodedVideoBudget::observe(const Json& width, const Json& height, std::int64_t nowMicros)
{
    const auto w = readDimension(width);
    const auto h = readDimension(height);
    if (!w || !h)
        return std::nullopt;
    const auto limits = limitsOf(quality_);
    const int longSide = std::max(*w, *h);
    const int shortSide = std::min(*w, *h);
    if (longSide <= limits.maxLongSide + kSideTolerance && shortSide <= limits.maxShortSide + kSideTolerance) {
        corrections_ = 0;
        return std::nullopt;
    }
    if (lastCorrection_ && nowMicros - *lastCorrection_ < kCorrectionIntervalMicros)
        return std::nullopt;
    if (corrections_ >= kMaxCorrections)
        throw StateError("Encoder did not honor video budget");
    const double next = scale_ * scaleFor(quality_, *w, *h);
    if (!std::isfinite(next) || next > kMaxScale)
        throw StateError("Invalid encoder scale");
    lastCorrection_ = nowMicros;
    ++corrections_;
    return next;
}

std::string RemoteSdpPolicy::validate(std::string_view sdp, RemoteSdpKind kind)
{
    if (sdp.size() > kMaxBytes)
        refuse();
    for (char c : sdp) {
        if (isForbiddenControl(static_cast<unsigned char>(c)))
            refuse();
    }
    // CR LF to LF; a carriage return on its own is refused. Then the non-empty lines.
    Lines lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= sdp.size(); ++i) {
        if (i < sdp.size() && sdp[i] == '\r') {
            if (i + 1 >= sdp.size() || sdp[i + 1] != '\n')
                refuse();
            continue;
        }
        if (i == sdp.size() || sdp[i] == '\n') {
            std::size_t end = i;
            if (end > start && sdp[end - 1] == '\r')
                --end;
            if (end > start)
                lines.push_back(sdp.substr(start, end - start));
            start = i + 1;
        }
    }
    if (lines.empty() || lines.front() != "v=0" || lines.size() > kMaxLines)
        refuse();
    for (auto line : lines) {
        if (codePoints(line) > kMaxLineLength || line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
            refuse();
    }

    // One video section.
    std::size_t mediaLine = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (startsWith(lines[i], "m=")) {
            if (mediaLine != lines.size())
                refuse();
            mediaLine = i;
        }
    }
    if (mediaLine == lines.size())
        refuse();
    const auto fields = splitWhitespace(lines[mediaLine]);
    if (fields.size() < 4 || fields[0] != "m=video" || fields[1] != "9" || fields[2] != "UDP/TLS/RTP/SAVPF")
        refuse();
    for (std::size_t i = 3; i < fields.size(); ++i) {
        if (!isPayloadType(fields[i]))
            refuse();
    }
    const Lines session(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(mediaLine));
    const Lines media(lines.begin() + static_cast<std::ptrdiff_t>(mediaLine) + 1, lines.end());

    // Direction: the media part's, else the session part's; at most one in the part that has it.
    auto directions = [](const Lines& part) {
        std::vector<std::string_view> found;
        for (auto line : part) {
            if (line == "a=sendonly" || line == "a=recvonly" || line == "a=sendrecv" || line == "a=inactive")
                found.push_back(line);
        }
        return found;
    };
    const auto mediaDirections = directions(media);
    const auto sessionDirections = directions(session);
    if (mediaDirections.size() > 1 || (mediaDirections.empty() && sessionDirections.size() > 1))
        refuse();
    const std::string_view direction = !mediaDirections.empty()    ? mediaDirections.front()
                                       : !sessionDirections.empty() ? sessionDirections.front()
                                                                    : std::string_view();
    if (direction != (kind == RemoteSdpKind::screenOffer ? "a=sendonly" : "a=recvonly"))
        refuse();

    // DTLS and ICE credentials.
    if (!isFingerprint(sessionAttribute(session, media, "a=fingerprint:")))
        refuse();
    const auto setup = sessionAttribute(session, media, "a=setup:");
    if (kind == RemoteSdpKind::screenOffer ? setup != "actpass" : (setup != "active" && setup != "passive"))
        refuse();
    const auto ufrag = sessionAttribute(session, media, "a=ice-ufrag:");
    if (!lengthWithin(ufrag, 4, 256) || !allOf(ufrag, isIceChar))
        refuse();
    const auto pwd = sessionAttribute(session, media, "a=ice-pwd:");
    if (!lengthWithin(pwd, 22, 256) || !allOf(pwd, isIceChar))
        refuse();

    // The media identity, bundled alone, with RTCP multiplexing and no SDES keys.
    const auto mids = valuesOf(media, "a=mid:");
    if (mids.size() != 1 || !lengthWithin(mids.front(), 1, 32) || !allOf(mids.front(), isMidChar))
        refuse();
    const auto bundles = valuesOf(session, "a=group:BUNDLE ");
    if (bundles.size() != 1 || bundles.front() != mids.front())
        refuse();
    if (std::find(media.begin(), media.end(), std::string_view("a=rtcp-mux")) == media.end())
        refuse();
    if (!valuesOf(lines, "a=crypto:").empty())
        refuse();
    return std::string(mids.front());
}

} // namespace quenlo::remote
