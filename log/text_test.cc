/*
 * Table-driven unit tests for the text helpers. They cover the truth-value spellings, trimming at
 * both ends, ASCII and full Unicode case comparison, upper-casing, replacement without rescanning,
 * and the texts of path errors.
 */
#include "log/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelvane {
namespace {

TEST(TruthValue, TheTwelveSpellingsAndNothingElse) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    // v starts opposite to the expected result, so the test can see that parseTruthValue wrote it.
    bool v = false;
    EXPECT_TRUE(parseTruthValue(s, v)) << s;
    EXPECT_TRUE(v) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(parseTruthValue(s, v)) << s;
    EXPECT_FALSE(v) << s;
  }
  // Mixed case and surrounding blanks are refused, since no trimming or case folding takes place.
  for (const char* s : {"", "yes", "no", "tRUE", "FaLsE", " true", "true ", "2", "on"}) {
    bool v = true;
    EXPECT_FALSE(parseTruthValue(s, v)) << s;
    EXPECT_TRUE(v) << "left unchanged: " << s;
  }
}

TEST(TrimSpace, BothEndsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\tkey = value\r", "key = value"},
      {"x", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "[" << c.in << "]";
}

TEST(EqualFold, AsciiLettersInAnyCase) {
  EXPECT_TRUE(equalFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("db01", "db0"));
  EXPECT_FALSE(equalFold("a", "b"));
  EXPECT_FALSE(equalFold("[", "{"));  // 0x5b and 0x7b differ by the case bit, but are no letters
  // These Latin-1 bytes differ only in the 0x20 bit, yet equalFold does not treat them as letters.
  EXPECT_FALSE(equalFold("\xC4", "\xE4"));
}

// Names compare with the case of every letter ignored, not only of ASCII's.
TEST(EqualFoldText, EveryLettersCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Größe-DB", "GRÖßE-db", true},
      {"\u00c4rzte", "\u00e4RZTE", true},
      {"\u03a3\u03c9\u03c2", "\u03c3\u03a9\u03a3", true},  // final sigma is a sigma
      {"\u212a", "k", true},                                  // the Kelvin sign is a K
      {"db01", "db0", false},
      {"\u00e4", "a", false},
      {"[", "{", false},
  };
  // These cases depend on the C.UTF-8 case tables; without them, only the ASCII parts would fold.
  for (const auto& c : cases) EXPECT_EQ(equalFoldText(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(UpperText, OneLetterForOne) {
  EXPECT_EQ(upperText("web:größe"), "WEB:GRÖßE");
  EXPECT_EQ(upperText("\u00e9t\u00e9 1"), "\u00c9T\u00c9 1");
  // The literal is split so that \xFF does not take 'b' as a further hex digit. The invalid byte
  // comes out as U+FFFD.
  EXPECT_EQ(upperText("a\xFF" "b"), "A\uFFFD" "B");
}

TEST(ReplaceAll, LeftToRightWithoutRescanning) {
  struct Case {
    std::string s, from, to, want;
  } cases[] = {
      {"a/b/c", "/", "_", "a_b_c"},
      {"aaa", "a", "aa", "aaaaaa"},  // what is put in is not searched again
      {"aaaa", "aa", "b", "bb"},
      {"/x/y", "/x", "", "/y"},
      {"abc", "", "-", "abc"},
      {"", "a", "b", ""},
  };
  for (auto& c : cases) {
    replaceAll(c.s, c.from, c.to);
    EXPECT_EQ(c.s, c.want);
  }
}

TEST(PathError, OpPathAndReason) {
  // The expected texts are the C library's strerror wording for ENOENT and EEXIST.
  EXPECT_EQ(pathError("open", "/no/such", ENOENT).Error(), "open /no/such: No such file or directory");
  EXPECT_EQ(pathError("mkdir", "/a b", EEXIST).Error(), "mkdir /a b: File exists");
}

}  // namespace
}  // namespace zelvane
