// Human-readable byte counts and durations for log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelvane {

// "%d B" below 1 KiB, otherwise the count in the largest power of 1024 that fits, with two
// decimals and the unit KB, MB, GB, TB, PB or EB (e.g. 1048576 -> "1.00 MB").
std::string byteToSize(uint64_t bytes);

// Whole hours, minutes and seconds: "1 hour(s) 0 min(s) 5 second(s)", "2 min(s) 0 second(s)",
// "7 second(s)"; "0 second" for zero or less and "1 second" for a positive duration under one
// second. Hours are not wrapped at a day.
std::string formatDuration(std::chrono::nanoseconds d);
inline std::string formatDuration(int64_t nanoseconds) { return formatDuration(std::chrono::nanoseconds(nanoseconds)); }

}  // namespace zelvane
