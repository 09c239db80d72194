// The TAZ server's time stamp of a job, logged with the clock difference to this proxy.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// "TAZ timestamp: <stamp>", followed, when the stamp has exactly three white-space separated
// fields, by ". Proxy timezone: <zone>,  time delta Porxy-TAZ (sec): <delta>" where delta is
// (nowMs - third field) / 1000 cut toward zero. A third field that is not a decimal number
// counts as 0, one out of range as the nearest limit.
std::string tazTimestampMessage(const std::string& stamp, int64_t nowMs, const std::string& zone);

// Logs tazTimestampMessage with the current time and the local time zone's abbreviation, at
// informational level, as a finished text (percent signs in the stamp stay).
void logTazTimestamp(const std::string& tazTimestamp);

}  // namespace zelvane
