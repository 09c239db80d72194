/*
 * Implements the shared text helpers: ASCII trimming and case comparison, a strict UTF-8 decoder
 * with its encoder, and Unicode case mapping. upperText and equalFoldText both pass text through
 * mapRunes. mapRunes decodes each code point with nextRune, where bad bytes become U+FFFD, maps
 * it, and re-encodes it with appendUtf8. The case tables come from a C.UTF-8 locale opened once;
 * without it, only ASCII letters change case.
 */
#include "log/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

#include "log/format.h"

namespace zelvane {
namespace {

// A fixed set, so the current locale never adds characters such as the byte 0xA0.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The letter-case tables of Unicode, whatever locale the process runs in. Null when the system
// has none; then only ASCII letters have a case.
locale_t unicodeCase() {
  // The static local is created once, on first use, and kept for the life of the process.
  // newlocale gives zero when the locale is missing.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

char32_t upperRune(char32_t r) {
  // ASCII needs no table, so these letters map even without the locale. towupper_l maps one code
  // point to one, which is why "ß" keeps its form.
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  locale_t loc = unicodeCase();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// One form for every letter of a case family: the Kelvin sign, "K" and "k" all give "k".
char32_t foldRune(char32_t r) {
  // Upper-casing first merges letters whose lower forms differ: final sigma becomes Σ and then σ,
  // and the Kelvin sign lowers to "k".
  r = upperRune(r);
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  locale_t loc = unicodeCase();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

std::string mapRunes(std::string_view s, char32_t (*fn)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  // nextRune advances i, so the loop has no increment of its own.
  for (size_t i = 0; i < s.size();) appendUtf8(out, fn(nextRune(s, i)));
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a
// sequence cut short).
size_t utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  size_t n = 0;
  // Narrowed second-byte ranges reject overlong forms (E0 needs at least A0, F0 at least 90),
  // surrogates (ED allows at most 9F) and values above U+10FFFF (F4 allows at most 8F). Leads C0,
  // C1 and F5 to FF fall to the else branch.
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first and short-circuits, so a sequence cut short is never read past the
  // end.
  if (s.size() - i < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

char32_t nextRune(std::string_view s, size_t& i) {
  const size_t len = utf8SequenceAt(s, i);
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t r;
  switch (len) {
    case 0: r = 0xFFFD; break;
    case 1: r = b(0); break;
    // For E2 82 AC, (0x2 << 12) | (0x02 << 6) | 0x2C gives U+20AC.
    case 2: r = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
    case 3: r = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
    default: r = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F); break;
  }
  // An invalid byte consumes only itself, so decoding resumes at the very next byte.
  i += len == 0 ? 1 : len;
  return r;
}

// U+FFFD, for example, takes the three-byte branch and becomes EF BF BD.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool equalFoldText(std::string_view a, std::string_view b) { return mapRunes(a, foldRune) == mapRunes(b, foldRune); }

std::string upperText(std::string_view s) { return mapRunes(s, upperRune); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // pos moves past the inserted text, so "aaa" with a→aa gives six a's instead of growing forever.
  // An empty from would match at every position, which is why it returns early.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

bool parseTruthValue(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

error pathError(const char* op, const std::string& path, int errnum) {
  return Errorf("%s %s: %s", op, path, std::string(std::strerror(errnum)));
}

}  // namespace zelvane
