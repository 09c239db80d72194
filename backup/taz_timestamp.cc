/*
 * Formats the log line for a TAZ server time stamp: always the stamp, and, when the stamp splits
 * on white space into exactly three fields, also the proxy's zone and the clock difference in
 * seconds. That difference takes the third field as milliseconds, read through parseMillis.
 * logTazTimestamp supplies the current time and zone and logs the line.
 */
#include "backup/taz_timestamp.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <ctime>
#include <sstream>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace zelvane {
namespace {

// A signed decimal number; not one: 0; out of range: the nearest limit.
int64_t parseMillis(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // After one '+' is dropped, an empty rest, a second '+' or "+-" yields 0; a leading '-' passes
  // this check, and from_chars reads the sign itself.
  if (s.empty() || s[0] == '+' || (s[0] == '-' && !neg)) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return 0;
  // Only whole-string numbers reach here, so "99999999999999999999" gives INT64_MAX.
  if (ec == std::errc::result_out_of_range) return neg ? INT64_MIN : INT64_MAX;
  return ec == std::errc() ? v : 0;
}

}  // namespace

std::string tazTimestampMessage(const std::string& stamp, int64_t nowMs, const std::string& zone) {
  std::string msg = "TAZ timestamp: " + stamp;
  std::istringstream in(stamp);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 3) return msg;
  // The difference wraps like the server's arithmetic rather than overflowing.
  int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(parseMillis(fields[2])));
  return msg + ". Proxy timezone: " + zone + ",  time delta Porxy-TAZ (sec): " + std::to_string(diff / 1000);
}

void logTazTimestamp(const std::string& tazTimestamp) {
  auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 1000000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%Z", &local);
  Logger.Info(tazTimestampMessage(tazTimestamp, ms, zone));
}

}  // namespace zelvane
