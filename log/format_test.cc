/*
 * Formats values through Sprintf and compares each result with its expected text, covering every
 * verb, flags and width, errors, containers, records and the MISSING and mismatched-argument
 * cases, then checks that Errorf applies no formatting when it gets no arguments.
 */
#include "log/format.h"

#include <gtest/gtest.h>
#include <limits>

namespace zelvane {
namespace {

struct rec {
  int a;
  std::string b;
};
// Declared in the same namespace as rec, so argument-dependent lookup finds it and fmtAny uses it;
// plus selects the field-named form that %+v prints.
std::string fmtValue(const rec& r, bool plus) {
  return plus ? Sprintf("{a:%d b:%s}", r.a, r.b) : Sprintf("{%d %s}", r.a, r.b);
}

TEST(Sprintf, Verbs) {
  // Each got is formatted while the array is built. For example, width 3 turns 7 into "007" with
  // the 0 flag, "7  " with '-', and "  7" with neither.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v %v %v", 42, -7, true), "42 -7 true"},
      {Sprintf("%s|%q", "a b", "x\"y\n"), "a b|\"x\\\"y\\n\""},
      {Sprintf("%d%%", 100), "100%"},
      {Sprintf("%x %X %x", 255, 255, std::string("\x01\xff")), "ff FF 01ff"},
      {Sprintf("%.1f %.2f", 1.25, 3.14159), "1.2 3.14"},
      {Sprintf("%.1f%% %.2f", std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()), "NaN% -Inf"},
      {Sprintf("%v", NewErr("c", "d")), "d (c)"},
      {Sprintf("%v", Err()), "<nil>"},
      {Sprintf("%s", Errors("plain")), "plain"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %+v", rec{1, "x"}, rec{1, "x"}), "{1 x} {a:1 b:x}"},
      {Sprintf("%v", std::vector<rec>{{1, "x"}, {2, "y"}}), "[{1 x} {2 y}]"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%03d|%-3d|%3d", 7, 7, 7), "007|7  |  7"},
      {Sprintf("%d", "s"), "%!d(s)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ErrorfWithoutArgumentsKeepsPercentSigns) {
  // With no arguments the format is the message as given, so "100%" keeps its sign, while "%%"
  // with an argument becomes one "%".
  EXPECT_EQ(Errorf("100%").Error(), "100%");
  EXPECT_EQ(Errorf("%d%%", 5).Error(), "5%");
}

}  // namespace
}  // namespace zelvane
