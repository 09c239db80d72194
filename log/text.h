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
