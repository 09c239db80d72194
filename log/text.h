// Small text steps that several layers take, each implemented once here so that every place
// takes it alike.
#pragma once

#include <string>
#include <string_view>

#include "err/err.h"

namespace zelvane {

// `s` without white space (blank, tab, line feed, carriage return, vertical tab, form feed) at
// either end. The result views `s`.
std::string_view trimSpace(std::string_view s);

// Whether `a` and `b` are the same text without regard to letter case (ASCII letters only).
bool equalFold(std::string_view a, std::string_view b);

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a
// sequence cut short). REQUIRES: i < s.size().
size_t utf8SequenceAt(std::string_view s, size_t i);

// The code point that starts at s[i], with i moved past it; a byte that starts no well-formed
// sequence gives U+FFFD and i moves by one. REQUIRES: i < s.size().
char32_t nextRune(std::string_view s, size_t& i);
// Appends code point r (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t r);

// Names that people give (a virtual machine's) are compared with every letter's case ignored,
// not only ASCII's: "Größe" and "GRÖßE" are one name. A byte that is not UTF-8 counts as U+FFFD.
// upperText gives `s` with every letter upper-cased (one letter for one, "ß" stays), bytes that
// are not UTF-8 replaced by U+FFFD.
bool equalFoldText(std::string_view a, std::string_view b);
std::string upperText(std::string_view s);

// Replaces every occurrence of `from` in `s` by `to`, left to right; the text put in is not
// searched again. An empty `from` changes nothing.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

// Truth values as the configuration file and the command line write them: "1", "t", "T",
// "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False". Anything else: false
// returned and `out` unchanged.
bool parseTruthValue(std::string_view s, bool& out);

// The error of a failed system call on a path: "<op> <path>: <system error text of errnum>".
error pathError(const char* op, const std::string& path, int errnum);

}  // namespace zelvane
