#include <unistd.h>

#include <nlohmann/json.hpp>

#include "log/logger.h"

namespace zelvane {
namespace {

const char* const colorCodes[8] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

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
  error Init(const std::string& config) override {
    if (config.empty()) return nullptr;
    nlohmann::json j = nlohmann::json::parse(config, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Errorf("invalid console settings: %s", config);
    for (auto& [k, v] : j.items()) {
      std::string key = k;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (v.is_null()) continue;
      if (key == "level") {
        if (!v.is_number_integer()) return Errorf("json: cannot unmarshal %s into level", v.type_name());
        Level = v.get<int>();
      } else if (key == "color") {
        if (!v.is_boolean()) return Errorf("json: cannot unmarshal %s into color", v.type_name());
        Colorful = v.get<bool>();
      }
    }
    return nullptr;
  }
  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    if (level > Level) return nullptr;
    if (Colorful && level >= 0 && level < 8) {
      lg.println(when, brush(level, msg));
    } else {
      lg.println(when, msg);
    }
    return nullptr;
  }

  logWriter lg{STDOUT_FILENO};
  int Level = LevelDebug;
  bool Colorful = true;
};

}  // namespace

std::unique_ptr<LogAdapter> NewConsole() { return std::make_unique<consoleWriter>(); }

}  // namespace zelvane
