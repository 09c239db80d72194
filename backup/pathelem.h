// Job values that name files and folders.
//
// Job-file texts such as a virtual machine's name or the server's time stamp become file and
// folder names. They must not climb out of or into other folders: each becomes exactly one
// path element.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// `s` as one path element: every "/" (and every zero byte) becomes "_", and an element that is exactly "." or ".."
// becomes as many underscores. Everything else, the empty text included, stays unchanged.
std::string safePathElement(std::string_view s);

}  // namespace zelvane
