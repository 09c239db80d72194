/*
 * Accumulates per-site wait counts, totals and longest waits while profiling is on, and dumps them
 * to a file sorted by total wait. The write copies the map under the mutex and formats outside it,
 * so recording is not held up by file I/O.
 */
#include "log/blockprof.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "log/format.h"
#include "log/text.h"

namespace zelvane {
namespace {

struct siteStats {
  int64_t count = 0;
  std::chrono::steady_clock::duration total{};
  std::chrono::steady_clock::duration longest{};
};

std::atomic<bool> enabled{false};
std::mutex statsMu;
std::map<std::string, siteStats>& stats() {  // GUARDED_BY(statsMu)
  static std::map<std::string, siteStats> m;
  return m;
}

}  // namespace

void EnableBlockProfile(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool BlockProfileEnabled() { return enabled.load(std::memory_order_relaxed); }

void RecordBlock(const char* site, std::chrono::steady_clock::duration waited) {
  if (!BlockProfileEnabled()) return;
  std::lock_guard<std::mutex> l(statsMu);
  // operator[] inserts a zeroed entry on a site's first recorded wait.
  auto& s = stats()[site];
  s.count++;
  s.total += waited;
  s.longest = std::max(s.longest, waited);
}

error WriteBlockProfile(const std::string& path) {
  std::vector<std::pair<std::string, siteStats>> rows;
  {
    std::lock_guard<std::mutex> l(statsMu);
    rows.assign(stats().begin(), stats().end());
  }
  // Largest total wait comes first; std::sort leaves ties in no set order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return pathError("open", path, errno);
  std::fprintf(f, "--- blocking profile: total wait, waits, longest wait, site\n");
  using std::chrono::duration_cast;
  using us = std::chrono::microseconds;
  for (const auto& [site, s] : rows) {
    // Truncated to whole microseconds, then shown in seconds: 1500 µs prints as 0.001500s.
    std::fprintf(f, "%14.6fs %10lld %14.6fs  %s\n", duration_cast<us>(s.total).count() / 1e6,
                 static_cast<long long>(s.count), duration_cast<us>(s.longest).count() / 1e6, site.c_str());
  }
  // Buffered output is flushed at close, so a failure here is reported as a write error.
  if (std::fclose(f) != 0) return pathError("write", path, errno);
  return nullptr;
}

}  // namespace zelvane
