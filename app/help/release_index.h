#pragma once
// The release index: one small JSON document on the download site that lists the newest joint
// release of the phone app and the desktop app (and the one before it, for going back). It is
// unsigned and only informs: every artifact address must sit on the download site itself, and
// one bad entry refuses the whole index.
//
// Failures are FormatError with these codes: "release_index_too_large", "invalid_release_index",
// "invalid_release_order", "invalid_release", "invalid_release_version",
// "invalid_release_platform", "unpaired_release", "invalid_release_file", "invalid_release_url"
// (and the JSON parser's own "invalid_json").
#include "core/json.h"

#include <QUrl>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::help {

inline constexpr std::size_t kMaxReleaseIndexChars = 32768;
inline constexpr std::int64_t kMaxReleaseFileBytes = 536870912; // 512 MiB
inline constexpr std::int64_t kMaxReleaseBuild = 2100000000;
inline constexpr std::size_t kMaxArtifactAddressChars = 240;

struct ReleaseVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::int64_t build = 1;

    // major.minor.patch+build, no leading zeros, build 1 to 2100000000; else
    // FormatError("invalid_release_version").
    static ReleaseVersion parse(std::string_view text);
    // "1.4.2"
    std::string name() const;
    // "1.4.2+77"
    std::string toString() const;
    // Negative, zero or positive, by major, minor, patch, then build.
    int compareTo(const ReleaseVersion& other) const;

    auto operator<=>(const ReleaseVersion&) const = default;
};

enum class ReleaseArtifactKind { windowsX64Setup, windowsX64Portable, androidArm64 };

// The wire key ("windowsX64Setup", ...).
std::string_view releaseArtifactKindName(ReleaseArtifactKind kind);
std::optional<ReleaseArtifactKind> releaseArtifactKindFromName(std::string_view name);
// ".exe", ".zip", ".apk"
std::string_view releaseArtifactExtension(ReleaseArtifactKind kind);

struct ReleaseFile {
    QUrl url;
    std::string sha256; // 64 lower-case hex characters
    std::int64_t bytes = 0;

    // `downloadHost` is the download site's host name (plain, lower-case).
    static ReleaseFile decode(const Json& value, ReleaseArtifactKind kind, const ReleaseVersion& version,
                              std::string_view downloadHost);
};

struct PublishedRelease {
    ReleaseVersion version;
    int protocol = 1;
    // In the order the index lists them; always androidArm64 and at least one Windows kind.
    std::vector<std::pair<ReleaseArtifactKind, ReleaseFile>> artifacts;

    static PublishedRelease decode(const Json& value, std::string_view downloadHost);
};

struct ReleaseIndex {
    // Newest first; zero, one or two entries, the first strictly newer than the second.
    std::vector<PublishedRelease> releases;

    const PublishedRelease* latest() const { return releases.empty() ? nullptr : &releases.front(); }
    static ReleaseIndex decode(std::string_view text, std::string_view downloadHost);
};

// The artifact address rules for one kind and version: true when `address` may be offered.
bool isAcceptableArtifactAddress(std::string_view address, ReleaseArtifactKind kind, const ReleaseVersion& version,
                                 std::string_view downloadHost);

// A plain lower-case host name (letters, digits, "-" and "."), as the download site setting holds.
bool isPlainHostName(std::string_view host);

} // namespace quenlo::help
