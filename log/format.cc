/*
 * Formats a format string against an array of FmtArg values. formatArgs copies literal text,
 * parses each % directive into a Spec of flags, width, precision and verb, and hands it with the
 * next argument to formatOne, which picks the text by verb and argument kind and pads it to the
 * width. Problems show up inline rather than as errors: a verb that does not fit its argument
 * gives %!verb(value), a directive without an argument gives %!verb(MISSING), a trailing % gives
 * %!(NOVERB), and unused arguments are listed after %!(EXTRA.
 */
#include "log/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace zelvane {
namespace {

// width and prec stay -1 when not given; a '.' with no digits after it sets prec to 0.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Bytes 0x80 and above are copied unchanged, so UTF-8 text passes through; other control bytes
// become \x and two hex digits, e.g. 0x01 gives \x01.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Two digits per byte, high nibble first: "A" (0x41) gives "41".
std::string hexBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// to_chars without a precision gives the shortest digits that read back as the same value. Zero
// takes the fixed branch and prints "0"; 1e21 switches to "1e+21".
std::string shortestFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Like %g with the shortest precision that reads back: exponent form only for very
  // large or very small magnitudes.
  double a = std::fabs(f);
  auto fmt = (a != 0 && (a < 1e-4 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, f, fmt);
  return std::string(buf, r.ptr);
}

// A width of -1, or text already that wide, leaves the text unchanged. Zeros go after a leading
// sign: "-42" at width 6 with the 0 flag gives "-00042"; non-numeric text is padded with spaces
// even with the 0 flag.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(n, '0') + s.substr(signLen);
  }
  return std::string(n, ' ') + s;
}

std::string intText(const FmtArg& a, int base, bool upper, const Spec& sp) {
  bool neg = a.kind == FmtArg::Int && a.i < 0;
  // Negating in unsigned arithmetic gives the magnitude even of the most negative value, whose
  // negation would overflow int64_t.
  uint64_t mag = a.kind == FmtArg::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  // 72 bytes hold the longest result, 64 binary digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A precision is a minimum digit count: 7 with .3 gives "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

// The width is left out of the printf format; pad applies it afterwards.
std::string floatText(double f, const Spec& sp, char verb) {
  // Not-a-number and the infinities have one spelling whatever the precision.
  if (std::isnan(f) || std::isinf(f)) return shortestFloat(f);
  char buf[512];
  std::string fm = "%";
  if (sp.plus) fm += '+';
  if (sp.space) fm += ' ';
  if (sp.sharp) fm += '#';
  if (sp.prec >= 0) fm += "." + std::to_string(sp.prec);
  fm += verb;
  std::snprintf(buf, sizeof buf, fm.c_str(), f);
  return buf;
}

// e.g. the string "hi" under %d gives "%!d(hi)".
std::string bad(char verb, const FmtArg& a) { return std::string("%!") + verb + "(" + fmtArgDefault(a, false) + ")"; }

std::string formatOne(const Spec& sp, const FmtArg& a) {
  char v = sp.verb;
  switch (v) {
    case 'v':
      // A float without a precision prints in the shortest form, integers print in decimal, and
      // anything else gets its default text with the + flag passed on.
      if (a.kind == FmtArg::Float && sp.prec < 0) return pad(shortestFloat(a.f), sp, true);
      if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) return pad(intText(a, 10, false, sp), sp, true);
      return pad(fmtArgDefault(a, sp.plus), sp, false);
    case 's':
      if (a.kind == FmtArg::Str) {
        std::string_view s = a.s;
        // The precision cuts the string to that many bytes.
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
        return pad(std::string(s), sp, false);
      }
      if (a.kind == FmtArg::Other) return pad(a.fn(a.p, false), sp, false);
      return bad(v, a);
    case 'q':
      if (a.kind == FmtArg::Str) return pad(quote(a.s), sp, false);
      // Error-like Other values are quoted under %q; any other Other value is printed unquoted.
      if (a.kind == FmtArg::Other && a.isError) return pad(quote(a.fn(a.p, false)), sp, false);
      if (a.kind == FmtArg::Other) return pad(a.fn(a.p, false), sp, false);
      return bad(v, a);
    case 'd':
      if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) return pad(intText(a, 10, false, sp), sp, true);
      return bad(v, a);
    case 'x':
    case 'X':
      if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) return pad(intText(a, 16, v == 'X', sp), sp, true);
      if (a.kind == FmtArg::Str) return pad(hexBytes(a.s, v == 'X'), sp, false);
      if (a.kind == FmtArg::Float) return pad(floatText(a.f, sp, v == 'X' ? 'A' : 'a'), sp, true);
      return bad(v, a);
    case 'o':
      if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) return pad(intText(a, 8, false, sp), sp, true);
      return bad(v, a);
    case 'b':
      if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) return pad(intText(a, 2, false, sp), sp, true);
      return bad(v, a);
    case 'c':
      if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) {
        // Only the low byte of the value is written.
        return pad(std::string(1, static_cast<char>(a.kind == FmtArg::Int ? a.i : a.u)), sp, false);
      }
      return bad(v, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (a.kind == FmtArg::Float) {
        Spec s2 = sp;
        // f and e default to six digits; g without a precision uses the shortest form, while G
        // without one is left to printf's default.
        if (s2.prec < 0 && (v == 'f' || v == 'F' || v == 'e' || v == 'E')) s2.prec = 6;
        if (v == 'g' && sp.prec < 0) return pad(shortestFloat(a.f), sp, true);
        return pad(floatText(a.f, s2, v), sp, true);
      }
      return bad(v, a);
    }
    case 't':
      if (a.kind == FmtArg::Bool) return pad(a.b ? "true" : "false", sp, false);
      return bad(v, a);
    default:
      return bad(v, a);
  }
}

}  // namespace

// plus reaches only Other values, through their own function.
std::string fmtArgDefault(const FmtArg& a, bool plus) {
  switch (a.kind) {
    case FmtArg::Int: return std::to_string(a.i);
    case FmtArg::Uint: return std::to_string(a.u);
    case FmtArg::Float: return shortestFloat(a.f);
    case FmtArg::Bool: return a.b ? "true" : "false";
    case FmtArg::Str: return std::string(a.s);
    case FmtArg::Other: return a.fn(a.p, plus);
    case FmtArg::Nil: return "<nil>";
  }
  return "";
}

std::string formatArgs(std::string_view f, const FmtArg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      // A run of literal text is appended in one piece, up to the next %.
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // A '*' takes the width or precision from the next argument when it is an integer; otherwise
    // nothing is consumed and the value stays as it was. E.g. "%*d" with 5 and 42 gives "   42".
    auto readNum = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < n && (args[argi].kind == FmtArg::Int || args[argi].kind == FmtArg::Uint)) {
          dst = static_cast<int>(args[argi].kind == FmtArg::Int ? args[argi].i : args[argi].u);
          ++argi;
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') dst = dst * 10 + (f[i++] - '0');
      }
    };
    readNum(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // "%%" writes one percent sign without using an argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += formatOne(sp, args[argi++]);
  }
  // e.g. "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += fmtArgDefault(args[k], false);
    }
    out += ")";
  }
  return out;
}

}  // namespace zelvane
