#include <cstdio>
#include <mutex>
#include <string_view>

#include "log/logger.h"
#include "log/text.h"
#include "vddk/alias.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {
namespace {

std::mutex gJobLogsMu;
std::map<std::string, uint32_t> st_vddkJobLogs;  // GUARDED_BY(gJobLogsMu)

}  // namespace

void goVDDKLogHook(uint32_t level, const std::string& message) {
  if (level == VIX_LOG_PANIC) st_vddkPanic.store(true);
  // A disk the library got by a private name is named as users know it.
  const std::string shown = showNames(message);
  std::string_view line = trimSpace(shown);
  if (line.empty()) return;
  switch (level) {
    case VIX_LOG_INFO:
      Logger.Info("<VDDK> %v", line);
      return;
    case VIX_LOG_WARN:
      Logger.Warning("<VDDK> %v", line);
      break;
    case VIX_LOG_PANIC:
    case VIX_LOG_ERROR:
      Logger.Error("<VDDK> %v", line);
      break;
    default:
      return;
  }
  std::string key = "<VDDK>";
  key += line;
  std::lock_guard<std::mutex> l(gJobLogsMu);
  st_vddkJobLogs[std::move(key)] = level;
}

std::map<std::string, uint32_t> GetVddkLogs() {
  std::lock_guard<std::mutex> l(gJobLogsMu);
  return st_vddkJobLogs;
}

void logHookI(uint32_t level, const char* format, va_list args) {
  // A longer line is cut to its first 2047 bytes; vsnprintf always ends the buffer.
  char buf[2048];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) buf[0] = '\0';
  goVDDKLogHook(level, buf);
}

void logHook(const char* format, va_list args) { logHookI(VIX_LOG_INFO, format, args); }
void warnHook(const char* format, va_list args) { logHookI(VIX_LOG_WARN, format, args); }
void panicHook(const char* format, va_list args) { logHookI(VIX_LOG_PANIC, format, args); }

}  // namespace zelvane::vddk
