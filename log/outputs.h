// Constructors of the registered log outputs, each with its defaults (level 7, nothing open).
// The logger's registry calls them by name; tests may call them directly.
#pragma once

#include <memory>

#include "log/file.h"
#include "log/json.h"
#include "log/logger.h"

namespace zelvane {

// Reads an output's settings text, a JSON object, into `fields` (keys matched without regard to
// case; see log/json.h).
inline error readSettings(const std::string& config, std::initializer_list<JsonField> fields) {
  return decodeFields(config, fields);
}

std::unique_ptr<LogAdapter> newConnWriter();       // "conn"
std::unique_ptr<LogAdapter> newFileWriter();       // "file"
std::unique_ptr<LogAdapter> newJLWriter();         // "jianliao"
std::unique_ptr<LogAdapter> newSLACKWriter();      // "slack"
std::unique_ptr<LogAdapter> newSMTPWriter();       // "smtp"
// "multifile": its file outputs run in `env`.
std::unique_ptr<LogAdapter> newMultiFileWriter(fileLogEnv env = defaultFileLogEnv());

}  // namespace zelvane
