#pragma once
// Which Windows reparse points the safe target's pinned walk passes. A tag whose name-surrogate bit
// is set (symbolic links, junctions, mount points, WSL links) stands for another name, so a walk
// through it could be redirected: refused. Every other tag keeps the folder's own name and
// contents: OneDrive's Desktop and Documents on Windows 11 are cloud placeholders (the
// IO_REPARSE_TAG_CLOUD family), others are deduplicated or container folders: pinned like any
// folder. Header-only, so the rule is the same wherever it is read.
#include <cstdint>

namespace quenlo::platform {

inline constexpr std::uint32_t kReparseNameSurrogateBit = 0x20000000; // IsReparseTagNameSurrogate

inline constexpr bool reparseTagRedirectsName(std::uint32_t tag)
{
    return (tag & kReparseNameSurrogateBit) != 0;
}

} // namespace quenlo::platform
