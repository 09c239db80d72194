/*
 * Writes each message at or below the configured level as a stamped line to standard output,
 * wrapped in an ANSI color escape chosen by level when color is on.
 */
#include <unistd.h>

#include "log/logger.h"
#include "log/outputs.h"

namespace zelvane {
namespace {

// Indexed by level, so only levels 0 to 7 have a color.
const char* const colorCodes[8] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

// For example level 3 and "x" give ESC "[1;31m" "x" ESC "[0m"; the closing reset keeps the color
// off the next line. The level must be 0 to 7.
std::string brush(int level, const std::string& text) {
  std::string out = "\x1b[";
  out += colorCodes[level];
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

class consoleWriter : public LogAdapter {
 public:
  void Destroy() override {}
  void Flush() override {}
  // An empty text keeps the defaults; anything else must be a JSON object.
  error Init(const std::string& config) override {
    if (config.empty()) return nullptr;
    return readSettings(config, {{"level", bind(Level)}, {"color", bind(Colorful)}});
  }
  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    if (level > Level) return nullptr;
    // Levels outside 0 to 7 are written uncolored even with color on, because the table has eight
    // entries.
    if (Colorful && level >= 0 && level < 8) {
      lg.println(when, brush(level, msg));
    } else {
      lg.println(when, msg);
    }
    return nullptr;
  }

  // A line writer on standard output shared by every message.
  logWriter lg{STDOUT_FILENO};
  int64_t Level = LevelDebug;
  bool Colorful = true;
};

}  // namespace

std::unique_ptr<LogAdapter> NewConsole() { return std::make_unique<consoleWriter>(); }

}  // namespace zelvane
