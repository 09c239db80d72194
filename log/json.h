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
// A record reads itself through a function found by argument-dependent lookup:
//   error readJson(const ojson& j, T& out) { return readObject(j, {{"key", bind(out.X)}, ...}); }
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "err/err.h"
#include "log/format.h"

namespace zelvane {

using ojson = nlohmann::ordered_json;

// Parses one JSON document. On a syntax error returns the error and leaves `out` unchanged.
error parseJson(std::string_view text, ojson& out);

// Serialises with the program's escaping. indent < 0: compact; otherwise that many blanks.
std::string jsonDump(const ojson& j, int indent = -1, char indentChar = ' ');

using jsonFieldReader = std::function<error(const ojson&)>;
struct JsonField {
  const char* key;
  jsonFieldReader read;
};

// Reads the members of object `j` into `fields`, in document order. A non-object is an error.
error readObject(const ojson& j, const std::vector<JsonField>& fields);

template <class T>
error readValue(const ojson& v, T& out);

// A field reader that decodes into `out`.
template <class T>
jsonFieldReader bind(T& out) {
  return [&out](const ojson& v) { return readValue(v, out); };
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

error typeError(const ojson& v, const char* want);
}  // namespace json_detail

template <class T>
error readValue(const ojson& v, T& out) {
  using json_detail::typeError;
  if constexpr (json_detail::isOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return nullptr;
    }
    typename T::value_type inner{};
    if (error e = readValue(v, inner)) return e;
    out = std::move(inner);
    return nullptr;
  } else {
    if (v.is_null()) return nullptr;  // leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeError(v, "string");
      out = v.get_ref<const std::string&>();
      return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return typeError(v, "bool");
      out = v.get<bool>();
      return nullptr;
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(v, "integer in range");
        out = static_cast<T>(u);
        return nullptr;
      }
      if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (i < 0) return typeError(v, "unsigned integer");
          if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return typeError(v, "integer in range");
        } else {
          if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return typeError(v, "integer in range");
        }
        out = static_cast<T>(i);
        return nullptr;
      }
      return typeError(v, "integer");
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return typeError(v, "number");
      out = v.get<T>();
      return nullptr;
    } else if constexpr (json_detail::isVector<T>::value) {
      if (!v.is_array()) return typeError(v, "array");
      T items;
      items.reserve(v.size());
      for (const auto& e : v) {
        typename T::value_type item{};
        if (error err = readValue(e, item)) return err;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return nullptr;
    } else if constexpr (json_detail::isStrMap<T>::value) {
      if (!v.is_object()) return typeError(v, "object");
      for (const auto& [k, e] : v.items()) {
        typename T::mapped_type item{};
        auto it = out.find(k);
        if (it != out.end()) item = it->second;
        if (error err = readValue(e, item)) return err;
        out[k] = std::move(item);
      }
      return nullptr;
    } else {
      return readJson(v, out);  // a record: found by argument-dependent lookup
    }
  }
}

// Decodes a whole document into a record.
template <class T>
error decodeJson(std::string_view text, T& out) {
  ojson j;
  if (error e = parseJson(text, j)) return e;
  return readValue(j, out);
}

}  // namespace zelvane
