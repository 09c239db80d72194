/*
 * Table test of durationText for each unit and the extremes: hours are not folded into days past
 * 24, and INT64_MIN checks the negation of the most negative count.
 */
#include "log/duration.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(DurationText, PicksTheUnitByMagnitude) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {62500ms, "1m2.5s"},
      {seconds(3600), "1h0m0s"},
      {seconds(90000) + 1ns, "25h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count labels any failing case.
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace zelvane
