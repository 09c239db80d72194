// Test support: keeps every line the process-wide logger writes, so a test can check what was
// logged (and what never was).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace zelvane {

class LogCapture {
 public:
  // Replaces the logger's outputs with one that keeps lines here. Once per process.
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      Register("test-capture", [] { return std::unique_ptr<LogAdapter>(new adapter); });
      Logger.SetLogger("test-capture");
      Logger.SetLevel(LevelDebug);
    });
    clear();
  }

  // Every line so far, each "[L] message\n".
  std::string text() const {
    std::lock_guard<std::mutex> l(mu());
    std::string out;
    for (const auto& s : lines()) out += s + "\n";
    return out;
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  size_t count(const std::string& part) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + part.size())) ++n;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu());
    lines().clear();
  }

 private:
  struct adapter : LogAdapter {
    void Destroy() override {}
    void Flush() override {}
    error Init(const std::string&) override { return nullptr; }
    error WriteMsg(LogTime, const std::string& msg, int) override {
      std::lock_guard<std::mutex> l(mu());
      lines().push_back(msg);
      return nullptr;
    }
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};

}  // namespace zelvane
