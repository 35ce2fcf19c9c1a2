#pragma once
// The check every control sound passes before it is played, and its volume scaling.
#include <QByteArray>

#include <cstddef>

namespace quenlo {

// Bounds of an accepted wave file.
inline constexpr qsizetype kMinWaveBytes = 44;
inline constexpr qsizetype kMaxWaveBytes = 2 * 1024 * 1024;

// A copy of a RIFF/WAVE file of 16-bit linear PCM (mono or stereo, 8,000 to 96,000 samples per
// second, at most 2 seconds, 44 bytes to 2 MiB, chunks exactly filling the file) with every
// sample multiplied by `volume` (0 to 1) and rounded to the nearest integer, halves away from
// zero. Throws FormatError "invalid_pcm_wave" for anything else.
QByteArray pcmWaveAtVolume(const QByteArray& bytes, double volume);

} // namespace quenlo
