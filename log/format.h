// Sprintf: printf-style formatting with the verbs the program's messages use.
//
//   %v   default text form: a text unchanged, integers in decimal, true/false, an Err or error
//        its text form, a list as "[a b c]", a map as "map[k:v k:v]" (keys ascending), an
//        empty optional or null pointer as "<nil>", a record through its fmtValue hook
//   %+v  as %v, records with field names (fmtValue(x, true))
//   %s   a text or an error's message      %d  integer in decimal
//   %q   double-quoted with backslash escapes
//   %x   lower-case hex (integers, or the bytes of a text)    %X upper-case hex
//   %f %.1f %.2f %g  floating point       %t  bool           %c  character
//   %%   a percent sign
// Flags '-', '+', ' ', '0', '#' and width and precision work as in printf. A verb that does not
// fit its argument prints "%!verb(value)"; a missing argument prints "%!verb(MISSING)" and
// extra arguments are appended as "%!(EXTRA value)".
//
// Records take part by declaring, in their own namespace:
//   std::string fmtValue(const T& v, bool plus);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "err/err.h"

namespace zelvane {

struct FmtArg {
  enum Kind { Int, Uint, Float, Bool, Str, Other, Nil };
  Kind kind = Nil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const void* p = nullptr;
  std::string (*fn)(const void*, bool plus) = nullptr;
  bool isError = false;  // %s prints an error's message
};

// Default text form of a value, as %v (plus=false) or %+v (plus=true) print it.
template <class T>
std::string fmtAny(const T& v, bool plus);

namespace fmt_detail {

template <class T, class = void>
struct hasFmtValue : std::false_type {};
template <class T>
struct hasFmtValue<T, std::void_t<decltype(fmtValue(std::declval<const T&>(), false))>> : std::true_type {};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class K, class V, class C, class A>
struct isMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isSharedPtr : std::false_type {};
template <class T>
struct isSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
std::string callOther(const void* p, bool plus) {
  return fmtAny(*static_cast<const T*>(p), plus);
}

}  // namespace fmt_detail

template <class T>
FmtArg makeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Int;
    a.i = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Float;
    a.f = v;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = FmtArg::Str;
    a.s = v;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      a.kind = FmtArg::Nil;
    } else {
      a.kind = FmtArg::Str;
      a.s = v;
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Nil;
  } else {
    if constexpr (std::is_same_v<D, Err> || std::is_same_v<D, error>) a.isError = true;
    a.kind = FmtArg::Other;
    a.p = &v;
    a.fn = &fmt_detail::callOther<D>;
  }
  return a;
}

// Char arrays ("literal") decay to const char*.
template <size_t N>
FmtArg makeFmtArg(const char (&v)[N]) {
  FmtArg a;
  a.kind = FmtArg::Str;
  a.s = std::string_view(v);
  return a;
}

std::string formatArgs(std::string_view format, const FmtArg* args, size_t n);
std::string fmtArgDefault(const FmtArg& a, bool plus);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatArgs(format, nullptr, 0);
  } else {
    const FmtArg arr[] = {makeFmtArg(args)...};
    return formatArgs(format, arr, sizeof...(A));
  }
}

// A plain error with a formatted message. With no arguments the format is the message.
template <class... A>
error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return error(std::string(format));
  } else {
    return error(Sprintf(format, args...));
  }
}

template <class T>
std::string fmtAny(const T& v, bool plus) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Err>) {
    return v.Error();
  } else if constexpr (std::is_same_v<D, error>) {
    return v.Error();
  } else if constexpr (fmt_detail::hasFmtValue<D>::value) {
    return fmtValue(v, plus);
  } else if constexpr (fmt_detail::isVector<D>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += fmtAny(e, plus);
    }
    out += ']';
    return out;
  } else if constexpr (fmt_detail::isMap<D>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += fmtAny(k, plus);
      out += ':';
      out += fmtAny(val, plus);
    }
    out += ']';
    return out;
  } else if constexpr (fmt_detail::isOptional<D>::value) {
    return v ? fmtAny(*v, plus) : std::string("<nil>");
  } else if constexpr (fmt_detail::isSharedPtr<D>::value || std::is_pointer_v<D>) {
    return v ? fmtAny(*v, plus) : std::string("<nil>");
  } else {
    static_assert(std::is_arithmetic_v<D> || std::is_enum_v<D> || std::is_same_v<D, std::string> ||
                      std::is_same_v<D, std::string_view> || std::is_same_v<D, const char*> ||
                      std::is_same_v<D, char*> || std::is_same_v<D, std::nullptr_t>,
                  "no text form for this type: declare std::string fmtValue(const T&, bool plus)");
    FmtArg a = makeFmtArg(v);
    return fmtArgDefault(a, plus);
  }
}

}  // namespace zelvane
