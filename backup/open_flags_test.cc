/*
 * Checks the version comparison against 6.5 and the compression flags, each over a table of cases.
 */
#include "backup/open_flags.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(OpenFlags, HostVersionAtLeast65) {
  struct Case {
    const char* version;
    bool atLeast;
  } cases[] = {
      {"6.5", true}, {"6.5.0", true}, {"6.7.3", true}, {"7.0", true}, {"7", true}, {"10.1", true},
      {"6.0", false}, {"5.5", false}, {"6.x", false}, {"", false}, {"6", false}, {"x.9", false}, {"6.+-5", false},
  };
  // "6" is read as 6.0 and so falls below 6.5, while "7" passes as 7.0.
  for (const auto& c : cases) EXPECT_EQ(checkEsxVerion(c.version, 6, 5), c.atLeast) << c.version;
}

TEST(OpenFlags, CompressionOnlyOverNbdssl) {
  struct Case {
    uint32_t method;
    const char* modes;
    const char* esx;
    uint32_t flag;
  } cases[] = {
      {64, "nbdssl:nbd", "6.7", 64},
      {64, "NBDSSL", "6.0", 0},      // skipz needs 6.5
      {16, "nbdssl", "6.0", 16},
      {32, "hotadd:nbd", "7.0", 0},  // no nbdssl among the modes
      {0, "nbdssl", "7.0", 0},
  };
  // "NBDSSL" matches after lowercasing, yet its 64 is masked away on 6.0; 16 survives there.
  for (const auto& c : cases) EXPECT_EQ(compressionOpenFlags(c.method, c.modes, c.esx), c.flag) << c.modes << c.esx;
}

}  // namespace
}  // namespace zelvane
