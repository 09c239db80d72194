#include "log/text.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(TruthValue, TheTwelveSpellingsAndNothingElse) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_TRUE(parseTruthValue(s, v)) << s;
    EXPECT_TRUE(v) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parseTruthValue(s, v)) << s;
    EXPECT_FALSE(v) << s;
  }
  for (const char* s : {"", "yes", "no", "tRUE", "FaLsE", " true", "true ", "2", "on"}) {
    bool v = true;
    EXPECT_FALSE(parseTruthValue(s, v)) << s;
    EXPECT_TRUE(v) << "left unchanged: " << s;
  }
}

}  // namespace
}  // namespace zelvane
