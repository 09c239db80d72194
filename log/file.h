// The file log output ("file"): appends each message as one line to a log file, rotates the
// file by size, line count or local day, and deletes rotated files older than MaxDays.
//
// Settings (a JSON object, keys matched without regard to case):
//   "filename"   path of the active log file (required)
//   "maxlines"   rotate once this many lines were written; <= 0: off
//   "maxsize"    rotate once the file holds this many bytes; <= 0: off
//   "daily"      rotate when the local day of the month changes (default true)
//   "maxdays"    age in days beyond which rotated logs are deleted (default 7)
//   "rotate"     rotation at all (default true)
//   "level"      highest level number written (default 7)
//   "perm"       octal mode of the active file (default "0660"), set exactly, whatever the umask
//   "rotateperm" octal mode given to a file when it is rotated (default "0440")
//
// A rotated file is renamed to <name less extension>.<local date>.<NNN><extension> with the
// lowest free number 001..999 (a file rotated by the daily rule alone first tries the name
// without a number). Each rotation starts the old-log deletion in a task of its own.
//
// Thread safety: WriteMsg may be called from any thread. The rotation test runs under the
// shared lock, rotation and writes under the exclusive lock, so lines never mix. Init, Flush
// and Destroy are called by the logger's owner while no message is being written.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "err/err.h"
#include "log/json.h"
#include "log/logger.h"

namespace zelvane {

// What the file output needs from its surroundings, so tests can run it on their own clock.
struct fileLogEnv {
  // The current time: the open time of a file, the daily test and the deletion's age test.
  std::function<LogTime()> now;
  // Runs the old-log deletion apart from the writer, which never waits for it. The task holds
  // copies of everything it reads, so it may outlive the writer.
  std::function<void(std::function<void()>)> startTask;
  // Opens a file as open(2) does (returns a descriptor, or -1 with errno set).
  std::function<int(const std::string& path, int flags, mode_t mode)> open;
  // Whether the writer keeps a timer thread that runs the daily test at each wake-up time.
  // Without it the owner calls runDueDailyTests.
  bool dailyTimer = true;
};

// The system clock, open(2), a detached thread per task, a daily timer thread.
fileLogEnv defaultFileLogEnv();

struct fileLogSettings {
  std::string Filename;
  int64_t MaxLines = 0;
  int64_t MaxSize = 0;
  bool Daily = true;
  int64_t MaxDays = 7;
  bool Rotate = true;
  int64_t Level = LevelDebug;
  std::string Perm = "0660";
  std::string RotatePerm = "0440";
};
error readJson(jsonReader& j, fileLogSettings& s);

// Reads an octal file mode such as "0644". Only the permission bits are used.
error parseFileMode(const std::string& text, mode_t& mode);

// Removes every non-folder entry under the folder of `filename` (all subfolders, in name
// order) whose base name starts with the base name of `fileNameOnly`, ends with `suffix`, and
// whose modification time lies more than `maxDays` days before `now`. Unreadable entries are
// passed over; nothing is reported but unexpected failures (on standard error).
void deleteOldLog(const std::string& filename, const std::string& fileNameOnly, const std::string& suffix,
                  int64_t maxDays, LogTime now);

// The wake-up time of the daily test for a file opened at `openTime`: 100 ns after the next
// local midnight.
LogTime nextDailyWakeup(LogTime openTime);

class fileLogWriter : public LogAdapter {
 public:
  explicit fileLogWriter(fileLogEnv env = defaultFileLogEnv());
  ~fileLogWriter() override;

  void Destroy() override;
  void Flush() override;
  error Init(const std::string& config) override;
  error WriteMsg(LogTime when, const std::string& msg, int level) override;

  // Set by Init, constant afterwards.
  const fileLogSettings& settings() const { return s_; }
  const std::string& fileNameOnly() const { return fileNameOnly_; }
  const std::string& suffix() const { return suffix_; }

  // When a wake-up time at or before `now` is pending, drops those and runs the daily test
  // once with `now` as the current time. For owners that run without the timer thread.
  void runDueDailyTests(LogTime now);
  // Pending wake-up times, earliest first.
  std::vector<LogTime> pendingDailyWakeups() const;

 private:
  error startLogger();                     // REQUIRES: mu_ held exclusively (or Init)
  error initFd();                          // REQUIRES: mu_ held exclusively (or Init)
  bool needRotate(int day) const;          // REQUIRES: mu_ held (shared is enough)
  error doRotate(LogTime logTime);         // REQUIRES: mu_ held exclusively
  void startDailyTask(LogTime openTime);
  void dailyTimerLoop();
  void dailyTest(LogTime now);             // takes mu_ exclusively
  void stopDailyTimer();
  void reportRotateError(const error& e) const;

  const fileLogEnv env_;
  fileLogSettings s_;
  std::string fileNameOnly_;
  std::string suffix_;

  mutable std::shared_mutex mu_;
  int fd_ = -1;                  // GUARDED_BY(mu_)
  int64_t maxLinesCurLines_ = 0;  // GUARDED_BY(mu_)
  int64_t maxSizeCurSize_ = 0;    // GUARDED_BY(mu_)
  LogTime dailyOpenTime_{};      // GUARDED_BY(mu_)
  int dailyOpenDate_ = 0;        // GUARDED_BY(mu_)

  // Daily tests: one wake-up time per open with Daily set. Tasks due at the same time would
  // do the same test, so they collapse into one entry. Lock order: mu_ before timerMu_.
  mutable std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::set<LogTime> wakeups_;  // GUARDED_BY(timerMu_)
  bool timerStop_ = false;     // GUARDED_BY(timerMu_)
  std::thread timer_;          // started with the first wake-up when env_.dailyTimer
};

}  // namespace zelvane
