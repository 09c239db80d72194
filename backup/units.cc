#include "backup/units.h"

#include "log/format.h"

namespace zelvane {

std::string byteToSize(uint64_t bytes) {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return Sprintf("%d B", bytes);
  int unit = 0;
  uint64_t scale = 1024;
  // Step up while the next unit still fits; 2^60 is the last (EB covers the rest of uint64).
  while (unit < 5 && bytes >= (scale << 10)) {
    scale <<= 10;
    unit++;
  }
  return Sprintf("%.2f %s", static_cast<double>(bytes) / static_cast<double>(scale), units[unit]);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "0 second";
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  int64_t s = seconds % 60;
  int64_t m = (seconds / 60) % 60;
  int64_t h = seconds / 3600;
  if (h > 0) return Sprintf("%d hour(s) %d min(s) %d second(s)", h, m, s);
  if (m > 0) return Sprintf("%d min(s) %d second(s)", m, s);
  if (s > 0) return Sprintf("%d second(s)", s);
  return "1 second";
}

}  // namespace zelvane
