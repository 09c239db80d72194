/*
 * Tests the streaming reader and writer in json.h against the rules the header states. Small
 * records (inner, outer, twoCases, hungry, sample) each supply readJson or writeJson in this
 * namespace, so readValue and writeValue find them by argument-dependent lookup when decodeJson,
 * decodeFields or encodeJson recurse through their fields. The reading tests cover key matching,
 * member order, replacement of bytes that are not UTF-8, null, type and range errors, skipping of
 * unknown members, item bounds and failed allocation. One test replays each document through a
 * source cut into pieces of several sizes and expects the same outcome as from the whole text. The
 * writing tests compare the streamed text with jsonDump of an equal tree and check the sink.
 */
#include "log/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zelvane {
namespace {

struct inner {
  std::string name;
  uint32_t port = 0;
};
error readJson(jsonReader& j, inner& o) { return readObject(j, {{"name", bind(o.name)}, {"port", bind(o.port)}}); }

// The record most reading tests decode into: an unsigned and a signed integer, a bool, an
// optional, a list of records, an optional list and a string map, so each branch of readValue is
// reached.
struct outer {
  uint64_t id = 0;
  int32_t n = 0;
  bool flag = false;
  std::optional<bool> ssl;
  std::vector<inner> items;
  std::optional<std::vector<int64_t>> areas;
  std::map<std::string, std::string> storage;
};
error readJson(jsonReader& j, outer& o) {
  return readObject(j, {{"id", bind(o.id)},
                        {"n", bind(o.n)},
                        {"flag", bind(o.flag)},
                        {"ssl", bind(o.ssl)},
                        {"items", bind(o.items)},
                        {"areas", bind(o.areas)},
                        {"storage", bind(o.storage)}});
}

// "ID":5 sets id despite the case, then the later "id":7 overwrites it; "extra" matches no field
// and is skipped although it holds an array with an object; ssl never appears, so it stays empty.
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
  // Both start at 0, so a field that no member reached can be told apart from one that was set.
  int64_t lower = 0, upper = 0;
};
error readJson(jsonReader& j, twoCases& o) { return readObject(j, {{"key", bind(o.lower)}, {"KEY", bind(o.upper)}}); }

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
  // Traced: "KEY":1 matches upper exactly, "key":2 matches lower exactly, "Key":3 has no exact
  // match and so goes to the first field, lower; "KEY":4 sets upper again, giving lower 3 and
  // upper 4.
  ASSERT_FALSE(decodeJson(R"({"KEY":1,"key":2,"Key":3,"KEY":4})", t));
  EXPECT_EQ(t.lower, 3);
  EXPECT_EQ(t.upper, 4);

  outer m;
  // The later member wins inside a map too: the second "a" overwrites the first entry instead of
  // adding one, and in the nested record "z" is the last of three name members.
  ASSERT_FALSE(decodeJson(R"({"storage":{"a":"1","b":"2","a":"3"},"items":[{"name":"x","NAME":"y","name":"z"}]})", m));
  EXPECT_EQ(m.storage, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].name, "z");

  // The tree keeps only the later duplicate, and the expected dump places it after "b", where its
  // second occurrence stood.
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
    // Each case is wrapped as the name member of an inner record, so its bytes pass through
    // readString; "sequence cut short" shows one replacement per byte, not one per broken
    // sequence.
    error e = decodeJson("{\"name\":\"" + c.text + "\"}", o);
    ASSERT_FALSE(e) << e.Error();
    EXPECT_EQ(o.name, c.want);
  }

  // A key with such a byte names no field; the document stays valid.
  inner k;
  // The key's stray byte becomes U+FFFD, so the key equals no field key: name keeps its initial
  // value, while port is still read.
  ASSERT_FALSE(decodeJson("{\"n\xE4me\":\"x\",\"port\":1}", k));
  EXPECT_EQ(k.name, "");
  EXPECT_EQ(k.port, 1u);
  // Outside strings such a byte is still a syntax error.
  EXPECT_TRUE(decodeJson("{\"name\":\"x\"}\xE9", k));
  // A byte that is not UTF-8 where a value should start is not replaced; it makes the document
  // invalid.
  EXPECT_TRUE(decodeJson("{\"port\":\xE9}", k));
}

TEST(JsonRead, NullLeavesEmptyAndAbsentDiffersFromEmptyList) {
  outer a, b, c;
  // null on the plain integer leaves its initial 0; null on the optional list resets it, so areas
  // has no value.
  ASSERT_FALSE(decodeJson(R"({"id":null,"areas":null})", a));
  EXPECT_EQ(a.id, 0u);
  EXPECT_FALSE(a.areas.has_value());
  // An empty list is a value: areas holds an empty vector, unlike the null case above.
  ASSERT_FALSE(decodeJson(R"({"areas":[]})", b));
  ASSERT_TRUE(b.areas.has_value());
  EXPECT_TRUE(b.areas->empty());
  ASSERT_FALSE(decodeJson(R"({"ssl":false})", c));
  EXPECT_EQ(c.ssl, std::optional<bool>(false));
}

TEST(JsonRead, InvalidDocuments) {
  // Each text breaks one rule: a negative number or a string for an unsigned field, a fraction or
  // an exponent for an integer, one past the int32 or uint64 range, a number for a bool, an object
  // for a list, a negative port in a nested record, an array for a record, an unclosed object, and
  // text after the document.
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

// Members no record has are read past without being kept, however they are nested or padded;
// what they hold must still be JSON.
TEST(JsonRead, UnknownMembersAreSkippedWhateverTheyHold) {
  // Over a million levels deep; the reader keeps one bit per open level of a skipped value, and
  // the test requires this to decode.
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  std::string dense = "[";
  // The first pass adds "[]" and each later pass adds four values, so the array holds 1 + 99,999 ×
  // 4 = 399,997 entries.
  for (int i = 0; i < 100000; ++i) dense += i ? ",[],{},0,\"\"" : "[]";
  dense += "]";
  const std::string valid[] = {
      deep,
      dense,
      R"({"a":{"b":[1,-2.5e3,true,false,null,"x\"y\\u00e9\ud83d\ude00"]},"c":{}})",
      "\"caf\xE9\"",
  };
  for (const auto& pad : valid) {
    SCOPED_TRACE(pad.substr(0, 40));
    outer o;
    // The pad stands between two known members, so reading id and n shows the reader resumed right
    // after the skipped value.
    error e = decodeJson(R"({"id":1,"pad":)" + pad + R"(,"n":2})", o);
    ASSERT_FALSE(e) << e.Error();
    EXPECT_EQ(o.id, 1u);
    EXPECT_EQ(o.n, 2);
  }
  const std::string invalid[] = {
      std::string(1 << 20, '[') + std::string((1 << 20) - 1, ']'),
      "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "[}", "{]", "[01]", "[-]", "[1.]", "[1e]",
      "[tru]", "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"a\x01\"", "\"open",
  };
  for (const auto& pad : invalid) {
    outer o;
    EXPECT_TRUE(decodeJson(R"({"id":1,"pad":)" + pad + R"(,"n":2})", o)) << pad.substr(0, 40);
  }
}

// From a source the text comes in pieces, and a value may stand across them: what decodes, and
// how a document fails, is the same as from the whole text.
TEST(JsonRead, FromASourceAsFromTheWholeText) {
  // Besides a document that decodes (escapes, a replaced byte, INT64_MIN and a null list element,
  // which leaves that element at 0), these fail on range, sign, a lone surrogate, trailing text or
  // an early end; the last two hold a zero byte, after the document and inside a string.
  const std::string texts[] = {
      "\xEF\xBB\xBF" R"( {"ID":5, "n" : -3,"Flag":true,"extra":[1,{"x":[[],{}]},-2.5e+3],"id":7,)"
      R"("items":[{"NAME":"caf\u00e9 \ud83d\ude00","port":2},{"name":"a\xE9z"}],"storage":{"b":"2","a":"1"},)"
      R"("areas":[1,-9223372036854775808,null]} )",
      R"({"areas":null,"ssl":false})",
      R"({"id":18446744073709551616})",
      R"({"items":[{"port":-1}]})",
      R"({"pad":"\ud800x"})",
      R"({"id":1} {)",
      R"({"id":12)",
      std::string("{\"id\":1}\0{", 10),
      std::string("{\"name\":\"a\0b\"}", 15),
  };
  // Flattens every field the texts reach into one string, so the piecewise decode must match the
  // whole-text decode field by field; an absent ssl prints -1.
  auto summary = [](const outer& o) {
    std::string s = Sprintf("%d %d %t %v|", o.id, o.n, o.flag, o.ssl ? int(*o.ssl) : -1);
    for (const auto& i : o.items) s += i.name + ":" + std::to_string(i.port) + ",";
    for (const auto& [k, v] : o.storage) s += k + "=" + v + ",";
    if (o.areas)
      for (int64_t a : *o.areas) s += std::to_string(a) + ",";
    return s;
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    outer whole;
    error want = decodeJson(std::string_view(text), whole);
    // Pieces of 1, 2 and 3 bytes split tokens, escapes and multi-byte sequences at every position;
    // 4096 takes each text in one call.
    for (size_t piece : {1, 2, 3, 7, 4096}) {
      size_t at = 0;
      outer o;
      error got = decodeJson(jsonSource([&](char* into, size_t room, size_t& n) -> error {
                               // n never exceeds the piece size, the room or what remains; once
                               // all is handed out it is 0, which ends the text.
                               n = std::min({piece, room, text.size() - at});
                               std::memcpy(into, text.data() + at, n);
                               at += n;
                               return nullptr;
                             }),
                             o);
      // Errors must agree by message, not merely by presence.
      EXPECT_EQ(got ? got.Error() : "", want ? want.Error() : "") << piece;
      if (!want) EXPECT_EQ(summary(o), summary(whole)) << piece;
    }
  }

  // A source that fails fails the document with its own error.
  size_t calls = 0;
  outer o;
  // The first call gives an unclosed object and the second fails, so that failure, not a syntax
  // error about the unclosed object, must be the document's error.
  error e = decodeJson(jsonSource([&](char* into, size_t, size_t& n) -> error {
                         if (calls++) return Errors("read failed");
                         std::memcpy(into, "{\"id\":1", 7);
                         n = 7;
                         return nullptr;
                       }),
                       o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "read failed");
}

// Messages name the path of fields down to the value, such as "items: port:", and quote a number's
// text.
TEST(JsonRead, ValueOfTheWrongTypeIsRefusedWhereItStands) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"5"})", "id: cannot unmarshal string into integer"},
      {R"({"id":1.0})", "id: cannot unmarshal number 1.0 into integer"},
      {R"({"id":-1})", "id: cannot unmarshal number -1 into unsigned integer"},
      {R"({"n":2147483648})", "n: cannot unmarshal number 2147483648 into integer in range"},
      {R"({"n":-2147483649})", "n: cannot unmarshal number -2147483649 into integer in range"},
      {R"({"items":[{"port":[]}]})", "items: port: cannot unmarshal array into integer"},
      {R"({"storage":{"a":1}})", "storage: cannot unmarshal number 1 into string"},
      {R"({"flag":"true"})", "flag: cannot unmarshal string into bool"},
  };
  for (const auto& c : cases) {
    outer o;
    error e = decodeJson(c.text, o);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Error(), c.message);
  }
  // Integers at the ends of their ranges still fit.
  struct wide {
    int64_t s = 0;
    uint64_t u = 0;
  } w;
  // Both ends of the int64 and uint64 ranges fit exactly; decodeFields binds the fields directly,
  // with no record type.
  ASSERT_FALSE(decodeFields(R"({"s":-9223372036854775808,"u":18446744073709551615})",
                            {{"s", bind(w.s)}, {"u", bind(w.u)}}));
  EXPECT_EQ(w.s, INT64_MIN);
  EXPECT_EQ(w.u, UINT64_MAX);
  // -0 carries a minus sign but magnitude 0, so an unsigned field accepts it.
  ASSERT_FALSE(decodeFields(R"({"u":-0})", {{"u", bind(w.u)}}));
  EXPECT_EQ(w.u, 0u);
}

TEST(JsonRead, ListsWithABoundRefuseOneEntryMore) {
  std::vector<inner> items;
  std::map<std::string, std::string> names;
  auto read = [&](const std::string& text) {
    // The same vector and map persist across calls, each bounded to 2 entries.
    return decodeFields(text, {{"items", bindAtMost(items, 2)}, {"names", bindAtMost(names, 2)}});
  };
  // The repeated "a" updates an existing entry, so the map holds two entries and the bound is not
  // reached.
  EXPECT_FALSE(read(R"({"items":[{},{}],"names":{"a":"","b":"","a":"x"}})"));
  EXPECT_EQ(names.at("a"), "x");
  EXPECT_FALSE(read(R"({"items":null})"));
  EXPECT_EQ(items.size(), 2u) << "null leaves the list as it is";
  // The third element fails as soon as it is seen, before it is read.
  EXPECT_TRUE(read(R"({"items":[{},{},{}]})"));
  // A third distinct key is over the bound of 2.
  EXPECT_TRUE(read(R"({"names":{"a":"","b":"","c":""}})"));
}

// A record whose reading runs out of memory after some entries.
struct hungry {
  std::vector<std::string> kept;
  int allowed = 0;
};
// The field reader keeps a 1000-byte string per allowed call, then throws std::bad_alloc from
// inside the decoding.
error readJson(jsonReader& j, hungry& h) {
  return readObject(j, {{"s", [&h](jsonReader& r) {
                           // Post-decrement: the call that finds allowed at 0 throws, so allowed 2
                           // permits two calls and the third throws.
                           if (h.allowed-- == 0) throw std::bad_alloc();
                           h.kept.emplace_back(1000, 'k');  // released again by the caller
                           return r.skipValue();
                         }}});
}

TEST(JsonRead, FailedAllocationIsAnErrorOfTheDocument) {
  struct holder {
    std::vector<hungry> all;
  } h;
  const std::string text = R"({"all":[{"s":1},{"s":2},{"s":3}]})";
  error e = decodeFields(text, {{"all", [&h](jsonReader& r) {
                                   h.all.resize(1);
                                   h.all[0].allowed = 2;
                                   // readItems fills fresh default entries whose allowed is 0, so
                                   // the first "s" member throws; decodeFields must return that as
                                   // an error.
                                   return readItems(r, h.all, 10);
                                 }}});
  ASSERT_TRUE(e);
  EXPECT_TRUE(isOutOfMemory(e)) << e.Error();
  // The text is an object while h.all is a list, so this fails with a type error, which must not
  // count as out of memory.
  EXPECT_FALSE(isOutOfMemory(decodeJson(text, h.all))) << "an ordinary decoding";
  EXPECT_FALSE(isOutOfMemory(Errors("invalid JSON")));
}

// The streamed text is, byte for byte, what the tree of the same values gives.
struct sample {
  // Holds an optional list with and without a value and an empty list and map, so both null and
  // the "[]"/"{}" layout are compared.
  std::string text;
  int64_t negative = 0;
  uint64_t big = 0;
  bool flag = false;
  std::optional<std::vector<inner>> items;
  std::optional<std::vector<inner>> none;
  std::vector<int64_t> empty;
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> noNames;
};
void writeJson(jsonWriter& w, const inner& v) {
  w.beginObject();
  w.member("name", v.name);
  w.member("port", v.port);
  w.endObject();
}
void writeJson(jsonWriter& w, const sample& v) {
  w.beginObject();
  w.member("text", v.text);
  w.member("negative", v.negative);
  w.member("big", v.big);
  w.member("flag", v.flag);
  w.member("items", v.items);
  w.member("none", v.none);
  w.member("empty", v.empty);
  w.member("names", v.names);
  w.member("noNames", v.noNames);
  w.endObject();
}

TEST(JsonWrite, StreamedTextIsTheTreesText) {
  sample v;
  // Markup characters, short escapes, control bytes and bytes that are not UTF-8, plus a zero
  // byte; sizeof - 1 keeps that zero byte and drops only the terminator.
  static const char text[] =
      "a<b>&\"\\/\b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9 \xE2\x80\xA8\xE2\x80\xA9 bad:\xE9\xFF end\0nul";
  v.text = std::string(text, sizeof text - 1);
  v.negative = INT64_MIN;
  v.big = UINT64_MAX;
  v.flag = true;
  v.items = std::vector<inner>{{"x", 1}, {"", 0}};
  // Given with "b<" first, std::map still holds "a" first, which is the order the tree below is
  // built in.
  v.names = {{"b<", "2"}, {"a", "1"}};

  ojson tree = ojson::object();
  tree["text"] = v.text;
  tree["negative"] = v.negative;
  tree["big"] = v.big;
  tree["flag"] = true;
  tree["items"] = ojson::array({ojson{{"name", "x"}, {"port", 1}}, ojson{{"name", ""}, {"port", 0}}});
  tree["none"] = nullptr;
  tree["empty"] = ojson::array();
  tree["names"] = ojson{{"a", "1"}, {"b<", "2"}};
  tree["noNames"] = ojson::object();
  // Compact output, indent 0 and indent 4 must each match.
  for (int indent : {-1, 0, 4}) {
    SCOPED_TRACE(indent);
    EXPECT_EQ(encodeJson(v, indent), jsonDump(tree, indent));
  }
}

TEST(JsonWrite, SinkTakesTheTextInPiecesAndItsErrorEndsTheWriting) {
  // With indent 4 each 13-digit entry takes about 19 bytes, some 5.7 MB in all, so the buffer
  // passes a MiB several times and the sink is called more than once.
  std::vector<int64_t> many(300000, 1234567890123);
  std::string whole;
  size_t pieces = 0;
  jsonWriter w(4, [&](std::string_view piece) -> error {
    ++pieces;
    whole += piece;
    return nullptr;
  });
  writeValue(w, many);
  ASSERT_FALSE(w.finish());
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(whole, encodeJson(many, 4));

  size_t calls = 0;
  // Compact, each entry is 14 bytes, about 4.2 MB, so the sink is reached and fails before finish
  // is called.
  jsonWriter failing(-1, [&](std::string_view) -> error {
    ++calls;
    return Errors("disk full");
  });
  writeValue(failing, many);
  error e = failing.finish();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "disk full");
  EXPECT_EQ(calls, 1u) << "nothing is handed on after a failure";
}

TEST(JsonWrite, EscapesMarkupCharactersInStrings) {
  ojson j;
  // ordered_json keeps insertion order, so "a<b" is dumped before "n".
  j["a<b"] = "x & y > z";
  j["n"] = 1;
  EXPECT_EQ(jsonDump(j), R"({"a\u003cb":"x \u0026 y \u003e z","n":1})");
  EXPECT_EQ(jsonDump(j, 2), "{\n  \"a\\u003cb\": \"x \\u0026 y \\u003e z\",\n  \"n\": 1\n}");
}

}  // namespace
}  // namespace zelvane
