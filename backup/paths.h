// Slash-separated path texts as the job's datastore paths and the volumes use them, and the
// error text of a failed file-system call.
#pragma once

#include <string>
#include <string_view>

#include "err/err.h"

namespace zelvane {

// The shortest equivalent path: repeated slashes collapse, "." elements go, ".." removes the
// element before it (and is dropped right after the root), a trailing slash goes. Nothing is
// looked up on disk. The empty path becomes ".".
std::string cleanPath(std::string_view p);

// The non-empty parts joined by single slashes and cleaned; "" when every part is empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// Everything but the last element, cleaned ("." when there is no slash).
std::string dirPath(std::string_view p);

// The last element ("." for an empty path, "/" for the root); trailing slashes are ignored.
std::string basePath(std::string_view p);

// The extension of the last element: from its last "." on, or "" when it has none.
std::string extPath(std::string_view p);

// True when `target` lies strictly below `dir` once both are cleaned.
bool isBelow(std::string_view dir, std::string_view target);

// Makes `path` and every missing parent with `mode` (less the file-creation mask). An existing
// folder is success; an existing non-folder is an error.
error makeDirs(const std::string& path, unsigned mode);

// "OP PATH: REASON" for a failed call with errno value `errnum`.
error pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace zelvane
