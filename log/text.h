// Small text steps that several layers take, each implemented once here so that every place
// takes it alike.
#pragma once

#include <string_view>

namespace zelvane {

// Truth values as the configuration file and the command line write them: "1", "t", "T",
// "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False". Anything else: false
// returned and `out` unchanged.
bool parseTruthValue(std::string_view s, bool& out);

}  // namespace zelvane
