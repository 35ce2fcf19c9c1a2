#include "help/release_index.h"

#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <array>

namespace quenlo::help {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One decimal number of 1 to maxDigits digits without a leading zero ("0" itself is allowed when
// zeroAllowed); advances `at`.
std::optional<std::int64_t> readNumber(std::string_view text, std::size_t& at, std::size_t maxDigits, bool zeroAllowed)
{
    const std::size_t start = at;
    while (at < text.size() && isDigit(text[at]))
        ++at;
    const std::size_t digits = at - start;
    if (digits == 0 || digits > maxDigits)
        return std::nullopt;
    if (text[start] == '0') {
        if (digits != 1 || !zeroAllowed)
            return std::nullopt;
        return 0;
    }
    std::int64_t value = 0;
    for (std::size_t i = start; i < at; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

constexpr std::array<ReleaseArtifactKind, 3> kKinds = {
    ReleaseArtifactKind::windowsX64Setup, ReleaseArtifactKind::windowsX64Portable, ReleaseArtifactKind::androidArm64};

bool isNameStartChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c);
}

bool isNameChar(char c)
{
    return isNameStartChar(c) || c == '.' || c == '_' || c == '+' || c == '-';
}

bool isValidFileName(std::string_view name)
{
    if (name.empty() || name.size() > 160 || !isNameStartChar(name.front()))
        return false;
    if (!std::all_of(name.begin(), name.end(), isNameChar))
        return false;
    return name.find("..") == std::string_view::npos;
}

// The version name stands as a whole word of the file name: at its start or after "-" or "_",
// and followed by ".", "_", "+", "-" or the end.
bool namesVersion(std::string_view fileName, std::string_view versionName)
{
    for (std::size_t at = fileName.find(versionName); at != std::string_view::npos;
         at = fileName.find(versionName, at + 1)) {
        const bool startOk = at == 0 || fileName[at - 1] == '-' || fileName[at - 1] == '_';
        const std::size_t end = at + versionName.size();
        const bool endOk = end == fileName.size() || fileName[end] == '.' || fileName[end] == '_'
            || fileName[end] == '+' || fileName[end] == '-';
        if (startOk && endOk)
            return true;
    }
    return false;
}

bool isLowerHexDigest(const std::string& text)
{
    if (text.size() != 64)
        return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }))
        return false;
    return text != std::string(64, '0');
}

bool isIntegerIn(const Json& value, std::int64_t low, std::int64_t high)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
            && static_cast<std::int64_t>(value.get<std::uint64_t>()) >= low;
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    return false;
}

} // namespace

ReleaseVersion ReleaseVersion::parse(std::string_view text)
{
    std::size_t at = 0;
    const auto fail = []() -> ReleaseVersion { throw FormatError("invalid_release_version"); };
    const auto major = readNumber(text, at, 6, true);
    if (!major || at >= text.size() || text[at++] != '.')
        return fail();
    const auto minor = readNumber(text, at, 6, true);
    if (!minor || at >= text.size() || text[at++] != '.')
        return fail();
    const auto patch = readNumber(text, at, 6, true);
    if (!patch || at >= text.size() || text[at++] != '+')
        return fail();
    const auto build = readNumber(text, at, 10, false);
    if (!build || at != text.size() || *build > kMaxReleaseBuild)
        return fail();
    return ReleaseVersion{static_cast<int>(*major), static_cast<int>(*minor), static_cast<int>(*patch), *build};
}

std::string ReleaseVersion::name() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string ReleaseVersion::toString() const
{
    return name() + "+" + std::to_string(build);
}

int ReleaseVersion::compareTo(const ReleaseVersion& other) const
{
    const auto order = *this <=> other;
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string_view releaseArtifactKindName(ReleaseArtifactKind kind)
{
    switch (kind) {
    case ReleaseArtifactKind::windowsX64Setup:
        return "windowsX64Setup";
    case ReleaseArtifactKind::windowsX64Portable:
        return "windowsX64Portable";
    case ReleaseArtifactKind::androidArm64:
        return "androidArm64";
    }
    return "";
}

std::optional<ReleaseArtifactKind> releaseArtifactKindFromName(std::string_view name)
{
    for (const auto kind : kKinds)
        if (releaseArtifactKindName(kind) == name)
            return kind;
    return std::nullopt;
}

std::string_view releaseArtifactExtension(ReleaseArtifactKind kind)
{
    switch (kind) {
    case ReleaseArtifactKind::windowsX64Setup:
        return ".exe";
    case ReleaseArtifactKind::windowsX64Portable:
        return ".zip";
    case ReleaseArtifactKind::androidArm64:
        return ".apk";
    }
    return "";
}

bool isPlainHostName(std::string_view host)
{
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' || host.front() == '-')
        return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.'; });
}

bool isAcceptableArtifactAddress(std::string_view address, ReleaseArtifactKind kind, const ReleaseVersion& version,
                                 std::string_view downloadHost)
{
    if (!isPlainHostName(downloadHost))
        return false;
    if (address.size() > kMaxArtifactAddressChars)
        return false;
    const std::string prefix = "https://" + std::string(downloadHost) + "/downloads/";
    if (address.substr(0, prefix.size()) != prefix)
        return false;
    if (address.find('%') != std::string_view::npos)
        return false;
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.scheme() != QLatin1String("https")
        || url.host() != QString::fromUtf8(downloadHost.data(), static_cast<qsizetype>(downloadHost.size()))
        || url.port() != -1 || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1String("/downloads/")))
        return false;
    const std::string fileName = path.mid(static_cast<qsizetype>(std::string_view("/downloads/").size())).toStdString();
    if (fileName.find('/') != std::string::npos || !isValidFileName(fileName))
        return false;
    std::string lower = fileName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::string_view extension = releaseArtifactExtension(kind);
    if (lower.size() < extension.size() || lower.compare(lower.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    return namesVersion(fileName, version.name());
}

ReleaseFile ReleaseFile::decode(const Json& value, ReleaseArtifactKind kind, const ReleaseVersion& version,
                                std::string_view downloadHost)
{
    if (!value.is_object() || value.size() != 3 || !value.contains("url") || !value.contains("sha256")
        || !value.contains("bytes") || !value["url"].is_string() || !value["sha256"].is_string()
        || !isIntegerIn(value["bytes"], 1, kMaxReleaseFileBytes))
        throw FormatError("invalid_release_file");
    const std::string digest = value["sha256"].get<std::string>();
    if (!isLowerHexDigest(digest))
        throw FormatError("invalid_release_file");
    const std::string address = value["url"].get<std::string>();
    if (!isAcceptableArtifactAddress(address, kind, version, downloadHost))
        throw FormatError("invalid_release_url");
    return ReleaseFile{QUrl(QString::fromStdString(address), QUrl::StrictMode), digest,
                       value["bytes"].get<std::int64_t>()};
}

PublishedRelease PublishedRelease::decode(const Json& value, std::string_view downloadHost)
{
    if (!value.is_object() || value.size() != 3 || !value.contains("version") || !value.contains("protocol")
        || !value.contains("artifacts") || !value["version"].is_string() || !isIntegerIn(value["protocol"], 1, 255)
        || !value["artifacts"].is_object())
        throw FormatError("invalid_release");
    PublishedRelease release;
    release.version = ReleaseVersion::parse(value["version"].get<std::string>());
    release.protocol = value["protocol"].get<int>();
    for (const auto& [key, artifact] : value["artifacts"].items()) {
        const auto kind = releaseArtifactKindFromName(key);
        if (!kind)
            throw FormatError("invalid_release_platform");
        release.artifacts.emplace_back(*kind, ReleaseFile::decode(artifact, *kind, release.version, downloadHost));
    }
    const auto has = [&](ReleaseArtifactKind kind) {
        return std::any_of(release.artifacts.begin(), release.artifacts.end(),
                           [kind](const auto& entry) { return entry.first == kind; });
    };
    if (!has(ReleaseArtifactKind::androidArm64)
        || !(has(ReleaseArtifactKind::windowsX64Setup) || has(ReleaseArtifactKind::windowsX64Portable)))
        throw FormatError("unpaired_release");
    return release;
}

ReleaseIndex ReleaseIndex::decode(std::string_view text, std::string_view downloadHost)
{
    // Characters as UTF-16 units; a text that is not UTF-8 is left for the parser to refuse.
    if (text.size() > kMaxReleaseIndexChars * 3
        || (isValidUtf8(text) ? utf16Length(text) : text.size()) > kMaxReleaseIndexChars)
        throw FormatError("release_index_too_large");
    const Json root = parseJsonStrict(text);
    if (!root.is_object() || root.size() != 2 || !root.contains("v") || !root.contains("releases")
        || !isIntegerIn(root["v"], 1, 1) || !root["releases"].is_array() || root["releases"].size() > 2)
        throw FormatError("invalid_release_index");
    ReleaseIndex index;
    for (const auto& entry : root["releases"])
        index.releases.push_back(PublishedRelease::decode(entry, downloadHost));
    if (index.releases.size() == 2 && index.releases[0].version.compareTo(index.releases[1].version) <= 0)
        throw FormatError("invalid_release_order");
    return index;
}

} // namespace quenlo::help
