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
