#pragma once
// What the file benchmarks share: the event-loop wait, the median, and peak memory of a run in a
// child process (so one run's high-water mark never hides another's).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quenlo::bench {

// This process's peak resident set (VmHWM) in KiB, or -1 when it cannot be read.
std::int64_t peakRssKib();

// Runs the event loop until the condition holds (checked every millisecond) or the limit passes,
// as the application's own loop runs: one loop for the whole wait, not one per event.
bool runUntil(const std::function<bool()>& done, int millis);

double median(std::vector<double> values);

// Runs this program again with "--rss-run MEGABYTES" and reads the peak its last output line
// reports ("rss-peak-kib N ok"); nothing when the child fails or says otherwise.
std::optional<std::int64_t> childPeakRss(std::uint64_t megabytes, int waitMillis);

} // namespace quenlo::bench
