/*
 * Formats a signed nanosecond count by magnitude: under a microsecond as ns, under a millisecond
 * as µs, under a second as ms, and otherwise as hours, minutes and seconds, with any fraction
 * written without trailing zeros.
 */
#include "log/duration.h"

#include <cstdint>

namespace zelvane {
namespace {

// whole.frac with the fraction's trailing zeros dropped; `digits` is the fraction's width.
std::string withFraction(uint64_t whole, uint64_t frac, size_t digits) {
  // Requires frac below ten to the power digits; the fraction is zero-padded to that width, then
  // trailing zeros dropped: (1, 5, 3) gives "005" and "1.005", and (1, 500, 3) gives "1.5".
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  f.insert(0, digits - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // The magnitude is taken as -(ns+1)+1 in unsigned arithmetic, so INT64_MIN, whose negation
  // overflows int64_t, becomes 2^63.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + withFraction(u / 1000, u % 1000, 3) + "\xc2\xb5s";
  if (u < 1000000000) return out + withFraction(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  // Hours appear from 3600 seconds on; minutes whenever there is at least one, so 3600 s gives
  // "1h0m0s".
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  // 62.5 s gives "1m" and then withFraction(2, 500000000, 9), which is "2.5", so "1m2.5s".
  return out + withFraction(secs % 60, u % 1000000000, 9) + "s";
}

}  // namespace zelvane
