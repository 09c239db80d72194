// File-system helpers shared by the driver and the jobs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "err/err.h"
#include "log/text.h"  // pathError, the error text of every failed call below

namespace zelvane {

// Makes `path` and every missing parent with `mode` (before the process's file-creation
// mask). An existing folder is fine; an existing non-folder is an error. The error text names
// the failing call and path, e.g. "mkdir /a/b: Permission denied".
error mkdirAll(const std::string& path, mode_t mode);

enum class ReadStatus { Ok, OpenFailed, ReadFailed };

// Reads the file at `path` whole into `text`. With `stopAfterZero`, reading stops after the
// first zero byte, which stays in the text (a JSON reader then rejects it, as it must).
ReadStatus readWholeFile(const std::string& path, std::string& text, bool stopAfterZero);
// The same for an open file, read from its current position; errno tells a read failure.
// Reading also stops once the text holds more than `stopAfter` bytes, so that a caller with a
// limit can tell a longer file without reading all of it.
ReadStatus readWholeFd(int fd, std::string& text, bool stopAfterZero, size_t stopAfter = SIZE_MAX);

// Writes all of `data` to `fd`, retrying short writes. False when a write fails.
bool writeAll(int fd, std::string_view data);

}  // namespace zelvane
