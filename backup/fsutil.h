// File-system helpers shared by the driver and the jobs.
#pragma once

#include <sys/types.h>

#include <string>

#include "err/err.h"

namespace zelvane {

// Makes `path` and every missing parent with `mode` (before the process's file-creation
// mask). An existing folder is fine; an existing non-folder is an error. The error text names
// the failing call and path, e.g. "mkdir /a/b: Permission denied".
error mkdirAll(const std::string& path, mode_t mode);

// "<op> <path>: <system error text of errnum>".
error pathError(const char* op, const std::string& path, int errnum);

}  // namespace zelvane
