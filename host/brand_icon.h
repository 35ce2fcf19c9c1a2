#pragma once
// The brand mark (the project's own drawing): a rounded brand-blue square with a pale-blue ring,
// rendered at any size. The tray icon uses it, and it is the source of the Windows executable's
// icon group 101 (host/win32/quenlo.ico, written by tools/brand_icon).
#include <QByteArray>
#include <QIcon>
#include <QImage>

#include <array>

namespace quenlo::host {

// The sizes of the executable's icon group, in pixels (square, 32 bits per pixel).
inline constexpr std::array<int, 7> kBrandIconSizes{16, 24, 32, 48, 64, 128, 256};

// The mark at size × size pixels, ARGB32 (straight alpha). Integer geometry: every build on every
// machine draws the same pixels.
QImage renderBrandMark(int size);
// The mark at every icon size.
QIcon brandIcon();
// A Windows .ico file with the mark at every icon size: 32-bit DIB entries (with their AND mask),
// the 256-pixel one PNG-compressed as the shell expects.
QByteArray brandIconFile();

} // namespace quenlo::host
