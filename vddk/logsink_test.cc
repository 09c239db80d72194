/*
 * Covers the sink for the library's printf-style lines. report() plays the part of the library by
 * packing its arguments into a va_list for logHookI. The tests check how each level maps to a log
 * level, trimming, which lines GetVddkLogs keeps and under which key, the panic latch, the cut at
 * 2047 bytes, and concurrent writers with a reader. Nothing clears st_vddkPanic, so after a panic
 * report in one test it stays set for every later test in the process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;

// The library's way in: a printf format and its arguments.
void report(uint32_t level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logHookI(level, format, ap);
  va_end(ap);
}

TEST(LogSink, LevelsLinesAndKeptEntries) {
  LogCapture& log = LogCapture::Get();
  log.Clear();
  report(VIX_LOG_INFO, "  %s has %d disks \n", "db01", 3);
  report(VIX_LOG_WARN, "sink-w %s", "twice");
  report(VIX_LOG_WARN, "sink-w twice");
  report(VIX_LOG_WARN, "sink-x");
  report(VIX_LOG_ERROR, "sink-e");
  report(9, "sink-unknown level");
  report(VIX_LOG_WARN, "   \t ");
  // Leading and trailing blanks are trimmed. Level 9 and the all-blank warning write nothing. The
  // repeated warning is logged twice but kept once.
  std::vector<std::string> want = {"[I] <VDDK> db01 has 3 disks", "[W] <VDDK> sink-w twice",
                                   "[W] <VDDK> sink-w twice", "[W] <VDDK> sink-x", "[E] <VDDK> sink-e"};
  std::vector<std::string> got;
  for (const auto& l : log.Lines()) got.push_back(l.text);
  EXPECT_EQ(got, want);

  auto kept = GetVddkLogs();
  EXPECT_EQ(kept.count("<VDDK>db01 has 3 disks"), 0u) << "info lines are not kept";
  EXPECT_EQ(kept["<VDDK>sink-w twice"], VIX_LOG_WARN);
  EXPECT_EQ(kept["<VDDK>sink-e"], VIX_LOG_ERROR);
  EXPECT_EQ(kept.count("<VDDK>sink-unknown level"), 0u);
  // A line that is blank after trimming is never stored as a bare "<VDDK>" key.
  EXPECT_EQ(kept.count("<VDDK>"), 0u);
  EXPECT_FALSE(st_vddkPanic.load());

  // The same text later at panic level: one entry, with the later level.
  report(VIX_LOG_PANIC, "sink-x");
  kept = GetVddkLogs();
  EXPECT_EQ(kept["<VDDK>sink-x"], VIX_LOG_PANIC);
  EXPECT_TRUE(st_vddkPanic.load());
}

TEST(LogSink, BlankPanicLineLatchesButLeavesNoTrace) {
  LogCapture& log = LogCapture::Get();
  log.Clear();
  size_t before = GetVddkLogs().size();
  // The latch is set before trimming, so a blank panic line still sets it even though nothing is
  // logged or kept.
  report(VIX_LOG_PANIC, " \n ");
  EXPECT_TRUE(st_vddkPanic.load());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(GetVddkLogs().size(), before);
}

TEST(LogSink, LongLinesAreCutThenTrimmed) {
  LogCapture& log = LogCapture::Get();
  log.Clear();
  // 2045 letters, blanks across the cut, and more after it.
  std::string line = std::string(2045, 'a') + "     " + std::string(3000, 'c');
  report(VIX_LOG_WARN, "%s", line.c_str());
  std::string kept = std::string(2045, 'a');
  EXPECT_EQ(GetVddkLogs().count("<VDDK>" + kept), 1u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, "[W] <VDDK> " + kept);

  log.Clear();
  // 2101 characters with no blanks are cut to exactly their first 2047.
  std::string exact = "b" + std::string(2100, 'd');
  report(VIX_LOG_ERROR, "%s", exact.c_str());
  EXPECT_EQ(GetVddkLogs().count("<VDDK>" + exact.substr(0, 2047)), 1u);
}

// Library threads report while a job thread reads the kept lines.
TEST(LogSink, ConcurrentReportsAndReads) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    size_t seen = 0;
    while (!done.load()) {
      auto m = GetVddkLogs();
      // Entries are only added or overwritten, never removed, so a reader must never see the map
      // shrink.
      EXPECT_GE(m.size(), seen);
      seen = m.size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([t] {
      // 6 threads of 400 reports each cycle through the numbers 0 to 49, so exactly 50 distinct
      // keys must remain.
      for (int i = 0; i < 400; ++i) report(VIX_LOG_WARN, "sink-concurrent %d", (t * 400 + i) % 50);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  size_t n = 0;
  for (const auto& [k, v] : GetVddkLogs()) n += k.rfind("<VDDK>sink-concurrent ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(n, 50u);
}

}  // namespace
}  // namespace zelvane::vddk
