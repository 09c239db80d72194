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

enum class ReadStatus { Ok, OpenFailed, ReadFailed, TooLong };

// Reads the file at `path` whole into `text`. With `stopAfterZero`, reading stops after the
// first zero byte, which stays in the text (a JSON reader then rejects it, as it must).
// A file of more than `maxBytes` bytes is TooLong: a regular file whose size says so is not
// read at all, and any other stops being read once it has given more.
ReadStatus readWholeFile(const std::string& path, std::string& text, bool stopAfterZero, size_t maxBytes);
// The same for an open file, read from its current position; errno tells a read failure. With
// TooLong, `text` holds what was read (more than `maxBytes` bytes, or nothing when the size
// told it), so that a caller can say what it saw.
ReadStatus readWholeFd(int fd, std::string& text, bool stopAfterZero, size_t maxBytes);

// "longer than <maxBytes> bytes", the reason that a TooLong read gives in error texts.
std::string tooLongReason(size_t maxBytes);

// readWholeFile of a file the program is handed (the job file, the configuration file): true
// when it was read; one past its bound is logged as an error that names it as `what`.
bool readHandedFile(const char* what, const std::string& path, std::string& text, bool stopAfterZero, size_t maxBytes);

// Writes all of `data` to `fd`, retrying short writes. False when a write fails.
bool writeAll(int fd, std::string_view data);

}  // namespace zelvane
