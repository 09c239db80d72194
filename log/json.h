// JSON reading and writing with the program's rules.
//
// Reading (job file, request file, metadata, server answers, output settings):
//   - members match fields by key without regard to letter case, an exact match preferred;
//     unknown keys are ignored; members apply in the order of the text, so of two members
//     naming the same field the later one wins;
//   - bytes inside strings that are not UTF-8 are read as U+FFFD, one per byte;
//   - null leaves a value field as it is (empty when freshly decoded) and resets an optional;
//   - a value of the wrong JSON type, or for an integer field a fraction, an exponent, a
//     negative value for an unsigned field or a value out of range, makes the document invalid.
// Writing: members in the order given, "<", ">" and "&" inside strings as \u003c, \u003e and
// \u0026, and U+2028/U+2029 escaped, so the output matches what peers expect byte for byte.
//
// Records are read and written as the text goes, never through a tree of the whole document:
// what a document costs is the text and the records it fills, and a member that no record has
// (however large) costs nothing but its text. A record reads itself through a function found by
// argument-dependent lookup:
//   error readJson(jsonReader& j, T& out) { return readObject(j, {{"key", bind(out.X)}, ...}); }
// and writes itself through
//   void writeJson(jsonWriter& w, const T& v) { w.beginObject(); w.member("key", v.X); ... }
//
// The tree (ojson, parseJson, jsonDump) stays for small documents that are taken apart by key
// (log-output settings) and for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "err/err.h"
#include "log/format.h"

namespace zelvane {

using ojson = nlohmann::ordered_json;

// Parses one JSON document into a tree. On a syntax error returns the error and leaves `out`
// unchanged. For small documents only: the tree costs many times the text.
error parseJson(std::string_view text, ojson& out);

// Serialises a tree with the program's escaping. indent < 0: compact; otherwise that many blanks.
std::string jsonDump(const ojson& j, int indent = -1, char indentChar = ' ');

// ---------------------------------------------------------------------------------------------
// Reading

enum class jsonKind { Null, Bool, Number, String, Array, Object, Invalid };

// A number as written. `integer`: no fraction and no exponent; then `magnitude` holds its
// absolute value unless `overflow` (it does not fit 64 bits).
struct jsonNumber {
  std::string_view text;
  bool integer = false;
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
};

// Where a document's text comes from, piece by piece: fills at most `room` bytes at `into` and
// sets `got` to their count, 0 at the end of the text. An error ends the reading; the document
// then fails with it.
using jsonSource = std::function<error(char* into, size_t room, size_t& got)>;

// Reads one document value by value, from a text in memory or from a source. Every call that
// fails leaves the reader in error; the document is then invalid. Besides the values it hands
// out, it keeps one bit per nesting level of a skipped value, and from a source only the piece
// being read (and a number whole).
class jsonReader {
 public:
  explicit jsonReader(std::string_view text);
  explicit jsonReader(jsonSource source);

  // The kind of the next value, from its first byte (white space skipped); Invalid when no value
  // starts there.
  jsonKind peek();
  error readNull();
  error readBool(bool& out);
  // The number's text stays valid until the next call.
  error readNumber(jsonNumber& out);
  // A string value, escapes decoded, bytes that are not UTF-8 as U+FFFD.
  error readString(std::string& out);

  // Objects: enterObject() consumes "{"; then each nextMember() reads one key and its ":" and
  // sets `more`, or consumes the "}" and clears `more`. `first` is true before the first member
  // and is cleared by the call. Arrays likewise with nextElement().
  error enterObject();
  error nextMember(bool& first, bool& more, std::string& key);
  error enterArray();
  error nextElement(bool& first, bool& more);

  // Reads past the next value, whatever it holds, keeping nothing of it.
  error skipValue();
  // After the document: only white space may follow.
  error finish();

  // The kind of the next value for a type error: "object", "string", "number" ...
  std::string describeNext();
  // The error of the source, once it failed (or found a zero byte); empty otherwise.
  const error& sourceError() const { return sourceErr_; }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr size_t kNoMark = static_cast<size_t>(-1);

  // Whether n more bytes stand at at_, reading on from the source if need be.
  bool have(size_t n) { return text_.size() - at_ >= n || refill(n); }
  bool refill(size_t n);
  void skipByteOrderMark();
  error syntax(const char* what);
  error nextEntry(char close, bool& first, bool& more);
  void skipSpace();
  error expect(char c);
  error scanString(std::string* out);
  error scanNumber(jsonNumber& out);
  error scanLiteral(std::string_view word);

  std::string_view text_;  // what is at hand: the whole text, or buf_
  size_t at_ = 0;          // the next byte in text_
  jsonSource source_;
  std::string buf_;           // from a source: what was read and not yet let go
  size_t base_ = 0;           // the offset in the document of buf_'s first byte
  size_t mark_ = kNoMark;     // the first byte still needed (a number's), or kNoMark
  bool ended_ = false;        // the source has nothing more to give
  error sourceErr_;
  std::vector<bool> skipping_;  // per open level of a skipped value: an object?
};

using jsonFieldReader = std::function<error(jsonReader&)>;
struct JsonField {
  const char* key;
  jsonFieldReader read;
};

// Reads the members of the next value, an object, into `fields`, in document order; members
// that match no field are skipped. null leaves every field as it is; another kind is an error.
error readObject(jsonReader& j, const JsonField* fields, size_t count);
inline error readObject(jsonReader& j, std::initializer_list<JsonField> fields) {
  return readObject(j, fields.begin(), fields.size());
}
inline error readObject(jsonReader& j, const std::vector<JsonField>& fields) {
  return readObject(j, fields.data(), fields.size());
}

template <class T>
error readValue(jsonReader& j, T& out);

// A field reader that decodes into `out`.
template <class T>
jsonFieldReader bind(T& out) {
  return [&out](jsonReader& j) { return readValue(j, out); };
}

namespace json_detail {
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStrMap : std::false_type {};
template <class V, class C, class A>
struct isStrMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

error typeError(jsonReader& j, const char* want);
error countError(size_t maxItems);
error readInteger(jsonReader& j, bool isSigned, int64_t min, uint64_t max, uint64_t& bits);
}  // namespace json_detail

// A list or map of at most `maxItems` entries: one more makes the document invalid as soon as
// it is seen. For lists whose every entry costs far more than its text (a disk, a share).
template <class T>
jsonFieldReader bindAtMost(T& out, size_t maxItems);

template <class T>
error readItems(jsonReader& j, T& out, size_t maxItems) {
  using json_detail::typeError;
  if constexpr (json_detail::isVector<T>::value) {
    if (j.peek() != jsonKind::Array) return typeError(j, "array");
    T items;
    if (error e = j.enterArray()) return e;
    for (bool first = true, more;;) {
      if (error e = j.nextElement(first, more)) return e;
      if (!more) break;
      if (items.size() >= maxItems) return json_detail::countError(maxItems);
      typename T::value_type item{};
      if (error e = readValue(j, item)) return e;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return nullptr;
  } else {
    static_assert(json_detail::isStrMap<T>::value, "a list or a map");
    if (j.peek() != jsonKind::Object) return typeError(j, "object");
    if (error e = j.enterObject()) return e;
    std::string key;
    for (bool first = true, more;;) {
      if (error e = j.nextMember(first, more, key)) return e;
      if (!more) break;
      auto it = out.find(key);
      if (it == out.end()) {
        if (out.size() >= maxItems) return json_detail::countError(maxItems);
        it = out.emplace(key, typename T::mapped_type{}).first;
      }
      if (error e = readValue(j, it->second)) return e;
    }
    return nullptr;
  }
}

template <class T>
jsonFieldReader bindAtMost(T& out, size_t maxItems) {
  return [&out, maxItems](jsonReader& j) {
    if (j.peek() == jsonKind::Null) return j.readNull();
    return readItems(j, out, maxItems);
  };
}

template <class T>
error readValue(jsonReader& j, T& out) {
  using json_detail::typeError;
  if constexpr (json_detail::isOptional<T>::value) {
    if (j.peek() == jsonKind::Null) {
      out.reset();
      return j.readNull();
    }
    typename T::value_type inner{};
    if (error e = readValue(j, inner)) return e;
    out = std::move(inner);
    return nullptr;
  } else {
    if (j.peek() == jsonKind::Null) return j.readNull();  // leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (j.peek() != jsonKind::String) return typeError(j, "string");
      return j.readString(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (j.peek() != jsonKind::Bool) return typeError(j, "bool");
      return j.readBool(out);
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t bits = 0;
      if (error e = json_detail::readInteger(j, std::is_signed_v<T>, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                             static_cast<uint64_t>(std::numeric_limits<T>::max()), bits))
        return e;
      out = static_cast<T>(bits);
      return nullptr;
    } else if constexpr (json_detail::isVector<T>::value || json_detail::isStrMap<T>::value) {
      return readItems(j, out, std::numeric_limits<size_t>::max());
    } else {
      return readJson(j, out);  // a record: found by argument-dependent lookup
    }
  }
}

// Decodes a whole document with `read`. A failed allocation is an error of the document
// ("out of memory"), never the end of the process: what was decoded so far is released.
error decodeWith(std::string_view text, const std::function<error(jsonReader&)>& read);
// The same from a source, so the text never stands in memory whole.
error decodeWith(jsonSource source, const std::function<error(jsonReader&)>& read);

// Decodes a whole document into a record.
template <class T>
error decodeJson(std::string_view text, T& out) {
  return decodeWith(text, [&out](jsonReader& j) { return readValue(j, out); });
}
template <class T>
error decodeJson(jsonSource source, T& out) {
  return decodeWith(std::move(source), [&out](jsonReader& j) { return readValue(j, out); });
}

// Decodes a whole document, an object, into `fields`.
error decodeFields(std::string_view text, std::initializer_list<JsonField> fields);

// Whether `e` came from a failed allocation while decoding.
bool isOutOfMemory(const error& e);

// ---------------------------------------------------------------------------------------------
// Writing

// Writes one document as the values come, laid out as jsonDump lays out the same tree: compact,
// or each member and element on a line of its own indented by `indent` blanks a level, "{}" and
// "[]" for empty ones. The text collects in a buffer; with a sink, the buffer is handed to it
// whenever it passes a MiB, so a large document never stands in memory whole.
class jsonWriter {
 public:
  using sink = std::function<error(std::string_view)>;
  explicit jsonWriter(int indent = -1, sink out = nullptr);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void null();
  void value(bool v);
  void value(int64_t v);
  void value(uint64_t v);
  void value(std::string_view v);

  // key(k), then the value.
  template <class T>
  void member(std::string_view k, const T& v);

  // The text written so far (without a sink: all of it).
  std::string& text() { return buf_; }
  // Hands the rest to the sink. The first error of the sink, which ends the writing.
  error finish();

 private:
  void beforeValue();
  void appendString(std::string_view v);
  void newline(size_t depth);
  void flushIfFull();

  int indent_;
  sink sink_;
  error err_;
  std::string buf_;
  std::vector<size_t> counts_;  // per open level: entries written
  bool afterKey_ = false;
};

template <class T>
void writeValue(jsonWriter& w, const T& v) {
  if constexpr (json_detail::isOptional<T>::value) {
    if (v) writeValue(w, *v);
    else w.null();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_convertible_v<T, const char*>) {
    w.value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.value(static_cast<uint64_t>(v));
  } else if constexpr (json_detail::isVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
  } else if constexpr (json_detail::isStrMap<T>::value) {
    w.beginObject();  // std::map iterates in ascending key order, which is the order written
    for (const auto& [k, e] : v) w.member(k, e);
    w.endObject();
  } else {
    writeJson(w, v);  // a record: found by argument-dependent lookup
  }
}

template <class T>
void jsonWriter::member(std::string_view k, const T& v) {
  key(k);
  writeValue(*this, v);
}

// A record's JSON text. indent < 0: compact.
template <class T>
std::string encodeJson(const T& v, int indent = -1) {
  jsonWriter w(indent);
  writeValue(w, v);
  return std::move(w.text());
}

}  // namespace zelvane
