/*
 * Checks tazTimestampMessage against fixed stamps: the delta's sign and truncation, a non-number,
 * an out-of-range field, and stamps without exactly three fields.
 */
#include "backup/taz_timestamp.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(TazTimestamp, DeltaFromTheThirdField) {
  // With this now, 1699999994500 gives 5500 ms, printed as 5; a 999 ms gap in either direction
  // truncates to 0.
  const int64_t now = 1700000000000;
  const std::string head = "TAZ timestamp: ";
  const std::string tail = ". Proxy timezone: CET,  time delta Porxy-TAZ (sec): ";
  struct Case {
    std::string stamp;
    std::string suffix;  // empty: no delta part
  } cases[] = {
      {"2023-11-14 22:13 1699999994500", "5"},
      {"a\tb  1700000005500", "-5"},
      {"a b 1699999999001", "0"},
      {"a b 1700000000999", "0"},
      {"a b notanumber", "1700000000"},         // counts as 0
      {"a b 99999999999999999999", "-9223370336854775"},  // the largest value
      {"a b 1699999994500 extra", ""},
      {"1699999994500", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // An empty suffix expects the stamp part alone.
    std::string want = head + c.stamp + (c.suffix.empty() ? "" : tail + c.suffix);
    EXPECT_EQ(tazTimestampMessage(c.stamp, now, "CET"), want);
  }
}

}  // namespace
}  // namespace zelvane
