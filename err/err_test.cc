/*
 * Checks that empty handles mean success, that NewErr with empty texts still yields an error, the
 * text form of several pairs, and identity sharing across copies.
 */
#include "err/err.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(Err, EmptyMeansSuccessAndNewErrNeverEmpty) {
  Err ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  Err e = NewErr("", "");
  EXPECT_TRUE(e);
  // Empty code and description still leave the separator: "" + " (" + "" + ")".
  EXPECT_EQ(e.Error(), " ()");
}

TEST(Err, TextForms) {
  struct Case {
    std::string code, desc, want;
  } cases[] = {
      {"ebackup-cancelled", "The job is cancelled.", "The job is cancelled. (ebackup-cancelled)"},
      {"c", "", " (c)"},
      {"verifyDisk() failed", "The job is terminated. (ebackup-terminated)",
       "The job is terminated. (ebackup-terminated) (verifyDisk() failed)"},
  };
  for (const auto& c : cases) {
    // The third case shows a description already holding a code simply gets a second parenthesised
    // code appended.
    Err e = NewErr(c.code, c.desc);
    EXPECT_EQ(e.Error(), c.want);
    EXPECT_EQ(e.String(), e.Error());
    EXPECT_EQ(e.Code(), c.code);
  }
}

TEST(Err, CopiesShareOneValue) {
  Err a = NewErr("x", "y");
  Err b = a;
  EXPECT_TRUE(a.same(b));
  // same compares identity, so an equal but separately made value differs.
  EXPECT_FALSE(a.same(NewErr("x", "y")));
}

TEST(PlainError, EmptyIsSuccess) {
  error ok;
  EXPECT_FALSE(ok);
  error e = Errors("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Error(), "boom");
}

}  // namespace
}  // namespace zelvane
