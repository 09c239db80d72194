#include "log/json.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

struct inner {
  std::string name;
  uint32_t port = 0;
};
error readJson(const ojson& j, inner& o) { return readObject(j, {{"name", bind(o.name)}, {"port", bind(o.port)}}); }

struct outer {
  uint64_t id = 0;
  int32_t n = 0;
  bool flag = false;
  std::optional<bool> ssl;
  std::vector<inner> items;
  std::optional<std::vector<int64_t>> areas;
  std::map<std::string, std::string> storage;
};
error readJson(const ojson& j, outer& o) {
  return readObject(j, {{"id", bind(o.id)},
                        {"n", bind(o.n)},
                        {"flag", bind(o.flag)},
                        {"ssl", bind(o.ssl)},
                        {"items", bind(o.items)},
                        {"areas", bind(o.areas)},
                        {"storage", bind(o.storage)}});
}

TEST(JsonRead, MatchesKeysWithoutCaseLaterWinsUnknownIgnored) {
  outer o;
  ASSERT_FALSE(decodeJson(R"({"ID":5,"n":-3,"Flag":true,"extra":[1,{}],"id":7,
      "items":[{"NAME":"a","port":2}],"storage":{"b":"2","a":"1"}})", o));
  EXPECT_EQ(o.id, 7u);
  EXPECT_EQ(o.n, -3);
  EXPECT_TRUE(o.flag);
  EXPECT_FALSE(o.ssl.has_value());
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].name, "a");
  EXPECT_EQ(o.storage.size(), 2u);
}

// Two fields whose keys differ only in letter case: a key written exactly as one of them
// chooses that one; any other spelling the first.
struct twoCases {
  int64_t lower = 0, upper = 0;
};
error readJson(const ojson& j, twoCases& o) { return readObject(j, {{"key", bind(o.lower)}, {"KEY", bind(o.upper)}}); }

TEST(JsonRead, MembersApplyInTheOrderOfTheText) {
  struct Case {
    const char* text;
    uint64_t id;
  } cases[] = {
      {R"({"id":1,"ID":2,"id":3})", 3},
      {R"({"id":1,"ID":2})", 2},
      {R"({"ID":2,"id":1})", 1},
      {R"({"iD":1,"id":2,"Id":3,"iD":4,"id":5})", 5},
      {R"({"id":1,"ID":2,"id":null})", 2},  // null leaves the field as the member before it left it
  };
  for (const auto& c : cases) {
    outer o;
    ASSERT_FALSE(decodeJson(c.text, o)) << c.text;
    EXPECT_EQ(o.id, c.id) << c.text;
  }

  twoCases t;
  ASSERT_FALSE(decodeJson(R"({"KEY":1,"key":2,"Key":3,"KEY":4})", t));
  EXPECT_EQ(t.lower, 3);
  EXPECT_EQ(t.upper, 4);

  outer m;
  ASSERT_FALSE(decodeJson(R"({"storage":{"a":"1","b":"2","a":"3"},"items":[{"name":"x","NAME":"y","name":"z"}]})", m));
  EXPECT_EQ(m.storage, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].name, "z");

  ojson j;
  ASSERT_FALSE(parseJson(R"({"a":1,"b":2,"a":3})", j));
  EXPECT_EQ(jsonDump(j), R"({"b":2,"a":3})");
}

TEST(JsonRead, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"Latin-1 letter", "caf\xE9", "caf" + r},
      {"well-formed sequences stay", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"sequence cut short", "a\xE2\x82z", "a" + r + r + "z"},
      {"cut short at the end", "a\xF0\x9F\x98", "a" + r + r + r},
      {"stray continuation byte", "\x80x", r + "x"},
      {"overlong form", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"after an escaped quote", "\\\"\xFF", "\"" + r},
      {"escapes are read as before", "\\u00e9\\n", "\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner o;
    error e = decodeJson("{\"name\":\"" + c.text + "\"}", o);
    ASSERT_FALSE(e) << e.Error();
    EXPECT_EQ(o.name, c.want);
  }

  // A key with such a byte names no field; the document stays valid.
  inner k;
  ASSERT_FALSE(decodeJson("{\"n\xE4me\":\"x\",\"port\":1}", k));
  EXPECT_EQ(k.name, "");
  EXPECT_EQ(k.port, 1u);
  // Outside strings such a byte is still a syntax error.
  EXPECT_TRUE(decodeJson("{\"name\":\"x\"}\xE9", k));
  EXPECT_TRUE(decodeJson("{\"port\":\xE9}", k));
}

TEST(JsonRead, NullLeavesEmptyAndAbsentDiffersFromEmptyList) {
  outer a, b, c;
  ASSERT_FALSE(decodeJson(R"({"id":null,"areas":null})", a));
  EXPECT_EQ(a.id, 0u);
  EXPECT_FALSE(a.areas.has_value());
  ASSERT_FALSE(decodeJson(R"({"areas":[]})", b));
  ASSERT_TRUE(b.areas.has_value());
  EXPECT_TRUE(b.areas->empty());
  ASSERT_FALSE(decodeJson(R"({"ssl":false})", c));
  EXPECT_EQ(c.ssl, std::optional<bool>(false));
}

TEST(JsonRead, InvalidDocuments) {
  const char* bad[] = {
      R"({"id":-1})",   R"({"id":"5"})",  R"({"id":1.0})",       R"({"id":1e3})",
      R"({"n":2147483648})", R"({"id":18446744073709551616})", R"({"flag":1})",
      R"({"items":{}})", R"({"items":[{"port":-1}]})", R"([1])", R"({"id":1)", R"({} x)",
  };
  for (const char* text : bad) {
    outer o;
    EXPECT_TRUE(decodeJson(text, o)) << text;
  }
}

TEST(JsonWrite, EscapesMarkupCharactersInStrings) {
  ojson j;
  j["a<b"] = "x & y > z";
  j["n"] = 1;
  EXPECT_EQ(jsonDump(j), R"({"a\u003cb":"x \u0026 y \u003e z","n":1})");
  EXPECT_EQ(jsonDump(j, 2), "{\n  \"a\\u003cb\": \"x \\u0026 y \\u003e z\",\n  \"n\": 1\n}");
}

}  // namespace
}  // namespace zelvane
