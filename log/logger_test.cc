#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvane {
namespace {

// Pins the process's local zone for one test.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

LogTime utc(int y, int mo, int d, int h, int mi, int s, int ns) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  time_t tt = timegm(&t);
  return LogTime(std::chrono::seconds(tt)) + std::chrono::duration_cast<LogTime::duration>(std::chrono::nanoseconds(ns));
}

TEST(FormatTimeHeader, StampIsUTCAndDayIsLocal) {
  ZoneGuard z("EET-2");  // two hours ahead of UTC, no daylight saving
  struct Case {
    LogTime when;
    std::string stamp;
    int day;
  } cases[] = {
      {utc(2031, 11, 28, 19, 46, 33, 250999000), "2031-11-28T19:46:33.250Z ", 28},
      {utc(2031, 11, 5, 21, 30, 0, 0), "2031-11-05T21:30:00.000Z ", 5},
      {utc(2031, 11, 5, 23, 30, 0, 0), "2031-11-05T23:30:00.000Z ", 6},
      {utc(2020, 1, 1, 0, 0, 0, 999900000), "2020-01-01T00:00:00.999Z ", 1},
  };
  for (const auto& c : cases) {
    TimeHeader h = formatTimeHeader(c.when);
    EXPECT_EQ(std::string(h.stamp, 25), c.stamp);
    EXPECT_EQ(h.localDay, c.day);
  }
}

}  // namespace
}  // namespace zelvane
