/*
 * Appends stamped lines to a file and rotates it when the line count, size or local day passes its
 * limit: the file is renamed aside with a date and number, reopened, and old logs matching its
 * name are removed in a task started through env_.startTask. mu_ guards the descriptor and
 * counters: rotation checks take it shared, and rotation and writes take it exclusive. timerMu_
 * guards the set of daily wakeups that dailyTimerLoop consumes, or runDueDailyTests when the
 * environment runs no timer thread. fileLogEnv supplies the clock, task starter and open call, so
 * a caller can replace them.
 */
#include "log/file.h"

#include "log/outputs.h"
#include "log/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zelvane {
namespace {

// The write result is deliberately discarded; the "(void)!" silences the unused-result warning.
void writeStderr(const std::string& line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

struct tm localTm(LogTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm out;
  localtime_r(&secs, &out);
  return out;
}

// The local date of `t` as YYYY-MM-DD.
std::string localDate(LogTime t) {
  struct tm lt = localTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return buf;
}

// lstat, so a dangling symbolic link still counts as taken when choosing a rotated name.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Trailing slashes are ignored: "a/b/" gives "b", "///" gives "/", and "" gives ".".
std::string baseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// "app.log" gives ".", "/app.log" gives "/", and "a/b/c" gives "a/b".
std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// 128-bit arithmetic, so any maxDays times nanoseconds per day cannot overflow; a file exactly
// maxDays old is kept.
bool olderThan(const struct stat& st, int64_t maxDays, LogTime now) {
  using i128 = __int128;
  i128 mtime = static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  i128 nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return mtime + static_cast<i128>(maxDays) * 86400 * 1000000000 < nowNs;
}

struct oldLogMatch {
  std::string prefix;
  std::string suffix;
  int64_t maxDays;
  LogTime now;
};

// Names are collected and sorted before any removal, and subdirectories are searched recursively;
// lstat keeps symbolic links to directories from being followed. A file goes only if it is old
// enough and its name starts with the prefix and ends with the suffix, e.g. "app" and ".log" match
// "app.2031-11-28.001.log".
void deleteOldLogIn(const std::string& dir, const oldLogMatch& m) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Avoids a doubled slash for entries of the root directory.
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    try {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        deleteOldLogIn(path, m);
        continue;
      }
      if (!olderThan(st, m.maxDays, m.now)) continue;
      if (name.size() >= m.suffix.size() && name.compare(0, m.prefix.size(), m.prefix) == 0 &&
          name.compare(name.size() - m.suffix.size(), m.suffix.size(), m.suffix) == 0) {
        ::unlink(path.c_str());  // a file that cannot be removed stays
      }
    } catch (const std::exception& e) {
      writeStderr(Sprintf("Unable to delete old log '%s', error: %v\n", path, std::string(e.what())));
    }
  }
}

}  // namespace

// Real clock, open and detached background threads; when no thread can be created, the task runs
// inline on the caller.
fileLogEnv defaultFileLogEnv() {
  fileLogEnv env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.startTask = [](std::function<void()> task) {
    try {
      std::thread(task).detach();
    } catch (const std::system_error&) {
      task();  // no thread to spare: clean up in place rather than not at all
    }
  };
  env.open = [](const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); };
  env.dailyTimer = true;
  return env;
}

error readJson(jsonReader& j, fileLogSettings& s) {
  return readObject(j, {
                           {"filename", bind(s.Filename)},
                           {"maxlines", bind(s.MaxLines)},
                           {"maxsize", bind(s.MaxSize)},
                           {"daily", bind(s.Daily)},
                           {"maxdays", bind(s.MaxDays)},
                           {"rotate", bind(s.Rotate)},
                           {"level", bind(s.Level)},
                           {"perm", bind(s.Perm)},
                           {"rotateperm", bind(s.RotatePerm)},
                       });
}

// Accepts only a non-empty string of octal digits, checking for overflow before each shift, and
// keeps the permission bits: "0644" gives 0644 and "4755" gives 0755.
error parseFileMode(const std::string& text, mode_t& mode) {
  uint64_t v = 0;
  bool ok = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '7' || v > (UINT64_MAX >> 3)) {
      ok = false;
      break;
    }
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  if (!ok) return Errorf("parsing %q: not an octal file mode", text);
  mode = static_cast<mode_t>(v & 0777);
  return nullptr;
}

void deleteOldLog(const std::string& filename, const std::string& fileNameOnly, const std::string& suffix,
                  int64_t maxDays, LogTime now) {
  deleteOldLogIn(dirName(filename), oldLogMatch{baseName(fileNameOnly), suffix, maxDays, now});
}

// The next local midnight: mktime normalizes a day past the month's end and picks daylight saving
// itself because tm_isdst is -1; the extra 100 ns lands the wakeup past midnight.
LogTime nextDailyWakeup(LogTime openTime) {
  struct tm lt = localTm(openTime);
  lt.tm_mday += 1;
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&lt)) + std::chrono::nanoseconds(100);
}

fileLogWriter::fileLogWriter(fileLogEnv env) : env_(std::move(env)) {}

fileLogWriter::~fileLogWriter() { Destroy(); }

// The timer stops first because a late dailyTest could otherwise rotate and reopen the file after
// it was closed.
void fileLogWriter::Destroy() {
  stopDailyTimer();
  std::unique_lock<std::shared_mutex> l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void fileLogWriter::Flush() {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

// The suffix comes from the base name, so dots in directories do not count: "logs/app.log" gives
// ".log" and "logs/app", and "logs/app" gives "logs/app" with ".log" for rotated names.
error fileLogWriter::Init(const std::string& config) {
  if (error e = decodeJson(config, s_)) return e;
  if (s_.Filename.empty()) return Errors("jsonconfig must have filename");
  std::string base = baseName(s_.Filename);
  size_t dot = base.find_last_of('.');
  suffix_ = dot == std::string::npos ? "" : base.substr(dot);
  fileNameOnly_ = s_.Filename.substr(0, s_.Filename.size() - suffix_.size());
  if (suffix_.empty()) suffix_ = ".log";
  std::unique_lock<std::shared_mutex> l(mu_);
  return startLogger();
}

// Requires mu_ held exclusively. If open fails, fd_ keeps whatever it held, which is -1 after
// doRotate closed it.
error fileLogWriter::startLogger() {
  mode_t mode;
  if (error e = parseFileMode(s_.Perm, mode)) return e;
  int fd = env_.open(s_.Filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", s_.Filename, errno);
  // The creation mode went through the umask; the configured mode is meant exactly.
  (void)::fchmod(fd, mode);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return initFd();
}

// Resets the counters from the opened file: size from fstat, and lines counted by reading the
// whole file only when a line limit is set and the file is not empty. It also records the open day
// and schedules the next daily wakeup.
error fileLogWriter::initFd() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errorf("get stat err: %s", pathError("fstat", s_.Filename, errno).Error());
  maxSizeCurSize_ = st.st_size;
  dailyOpenTime_ = env_.now();
  dailyOpenDate_ = localTm(dailyOpenTime_).tm_mday;
  maxLinesCurLines_ = 0;
  if (s_.Daily) startDailyTask(dailyOpenTime_);
  if (st.st_size > 0 && s_.MaxLines > 0) {
    int fd = env_.open(s_.Filename, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return pathError("open", s_.Filename, errno);
    char buf[32768];
    int64_t count = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int errnum = errno;
        ::close(fd);
        return pathError("read", s_.Filename, errnum);
      }
      if (n == 0) break;
      count += std::count(buf, buf + n, '\n');
    }
    ::close(fd);
    maxLinesCurLines_ = count;
  }
  return nullptr;
}

// Each limit of zero is off; called with mu_ held shared or exclusive.
bool fileLogWriter::needRotate(int day) const {
  return (s_.MaxLines > 0 && maxLinesCurLines_ >= s_.MaxLines) || (s_.MaxSize > 0 && maxSizeCurSize_ >= s_.MaxSize) ||
         (s_.Daily && day != dailyOpenDate_);
}

// For "app.log" on 2031-11-28, the daily rule alone first tries "app.2031-11-28.log", then
// "app.2031-11-28.001.log" up to ".999"; with a size or line limit the numbered names start at
// once. With all 999 taken it returns before touching the file. Cleanup starts even after a
// failure, and a failed reopen is reported before any earlier failure.
error fileLogWriter::doRotate(LogTime logTime) {
  mode_t rotateMode;
  if (error e = parseFileMode(s_.RotatePerm, rotateMode)) return e;

  // Set at most once; the close, rename and chmod checks only fill it while empty.
  error failed;  // the first failure before the reopen
  struct stat st;
  if (::lstat(s_.Filename.c_str(), &st) != 0) {
    failed = pathError("lstat", s_.Filename, errno);
  } else {
    auto numbered = [&](const std::string& date, int n) {
      char num[8];
      std::snprintf(num, sizeof num, "%03d", n);
      return fileNameOnly_ + "." + date + "." + num + suffix_;
    };
    // A size or line limit names the file by the date of the message that fills it; the daily
    // rule alone by the date it was opened, first without a number.
    bool byLimit = s_.MaxLines > 0 || s_.MaxSize > 0;
    std::string date = localDate(byLimit ? logTime : dailyOpenTime_);
    std::string newName;
    if (!byLimit && !exists(fileNameOnly_ + "." + date + suffix_)) newName = fileNameOnly_ + "." + date + suffix_;
    for (int n = 1; newName.empty() && n <= 999; ++n) {
      std::string candidate = numbered(date, n);
      if (!exists(candidate)) newName = candidate;
    }
    if (newName.empty()) return Errorf("Rotate: Cannot find free log number to rename %s", s_.Filename);

    if (fd_ >= 0 && ::close(fd_) != 0) failed = pathError("close", s_.Filename, errno);
    fd_ = -1;
    if (::rename(s_.Filename.c_str(), newName.c_str()) != 0) {
      if (!failed) failed = Errorf("rename %s %s: %s", s_.Filename, newName, std::string(std::strerror(errno)));
    } else if (::chmod(newName.c_str(), rotateMode) != 0 && !failed) {
      failed = pathError("chmod", newName, errno);
    }
  }

  error reopen = startLogger();
  // The task captures copies and the clock function, not this, so it never reads the writer's
  // fields.
  env_.startTask([filename = s_.Filename, only = fileNameOnly_, suffix = suffix_, days = s_.MaxDays,
                  now = env_.now] { deleteOldLog(filename, only, suffix, days, now()); });
  if (reopen) return Errorf("Rotate StartLogger: %s", reopen.Error());
  if (failed) return Errorf("Rotate: %s", failed.Error());
  return nullptr;
}

void fileLogWriter::reportRotateError(const error& e) const {
  writeStderr(Sprintf("FileLogWriter(%q): %s\n", s_.Filename, e.Error()));
}

// The line is built outside the lock. Rotation is checked under the shared lock and, if due,
// checked again under the exclusive one; a failed rotation goes to stderr and the write still
// proceeds.
error fileLogWriter::WriteMsg(LogTime when, const std::string& msg, int level) {
  if (level > s_.Level) return nullptr;
  int localDay;
  std::string line = stampedLine(when, msg, &localDay);

  if (s_.Rotate) {
    bool due;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      due = needRotate(localDay);
    }
    if (due) {
      std::unique_lock<std::shared_mutex> l(mu_);
      // Another writer may have rotated while this one waited.
      if (needRotate(localDay)) {
        if (error e = doRotate(when)) reportRotateError(e);
      }
    }
  }

  std::unique_lock<std::shared_mutex> l(mu_);
  // After a failed reopen every message fails here until a later rotation opens the file again.
  if (fd_ < 0) return Errorf("write %s: file already closed", s_.Filename);
  const char* p = line.data();
  size_t left = line.size();
  // Loops over short writes and retries on EINTR.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", s_.Filename, errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The counters move only after the whole line is written.
  maxLinesCurLines_++;
  maxSizeCurSize_ += static_cast<int64_t>(line.size());
  return nullptr;
}

// Called from initFd with mu_ held, so the lock order is mu_ before timerMu_. After a stop nothing
// is scheduled; the timer thread starts once, and only when env_.dailyTimer is set.
void fileLogWriter::startDailyTask(LogTime openTime) {
  LogTime wake = nextDailyWakeup(openTime);
  std::lock_guard<std::mutex> l(timerMu_);
  if (timerStop_) return;
  wakeups_.insert(wake);
  if (env_.dailyTimer && !timer_.joinable()) {
    try {
      timer_ = std::thread([this] { dailyTimerLoop(); });
    } catch (const std::system_error& e) {
      reportRotateError(Errorf("cannot start the daily rotation: %s", std::string(e.what())));
    }
  }
  timerCv_.notify_all();
}

void fileLogWriter::dailyTimerLoop() {
  std::unique_lock<std::mutex> l(timerMu_);
  while (!timerStop_) {
    if (wakeups_.empty()) {
      timerCv_.wait(l);
      continue;
    }
    LogTime now = std::chrono::system_clock::now();
    // A copy: the wait reads its deadline again after waking, and the set may have been
    // cleared (its node freed) by a stop meanwhile.
    const LogTime next = *wakeups_.begin();
    if (now < next) {
      // Also wakes on notify or spuriously; the loop then checks again.
      timerCv_.wait_until(l, next);
      continue;
    }
    wakeups_.erase(wakeups_.begin(), wakeups_.upper_bound(now));
    // timerMu_ is released before dailyTest takes mu_, keeping the order mu_ before timerMu_ and
    // leaving new wakeups free to be scheduled.
    l.unlock();
    dailyTest(env_.now());
    l.lock();
  }
}

// The timer-less path: consumes every due wakeup, then runs one daily test at the given time.
void fileLogWriter::runDueDailyTests(LogTime now) {
  {
    std::lock_guard<std::mutex> l(timerMu_);
    if (wakeups_.empty() || *wakeups_.begin() > now) return;
    wakeups_.erase(wakeups_.begin(), wakeups_.upper_bound(now));
  }
  dailyTest(now);
}

// A rotation here reopens through startLogger and initFd, which schedules the following wakeup.
void fileLogWriter::dailyTest(LogTime now) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (needRotate(localTm(now).tm_mday)) {
    if (error e = doRotate(now)) reportRotateError(e);
  }
}

// A copy, so the caller reads it without holding timerMu_.
std::vector<LogTime> fileLogWriter::pendingDailyWakeups() const {
  std::lock_guard<std::mutex> l(timerMu_);
  return std::vector<LogTime>(wakeups_.begin(), wakeups_.end());
}

// Setting the flag and clearing the set under the lock, then notifying, makes the loop exit; a
// second call finds the thread already joined.
void fileLogWriter::stopDailyTimer() {
  {
    std::lock_guard<std::mutex> l(timerMu_);
    timerStop_ = true;
    wakeups_.clear();
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

std::unique_ptr<LogAdapter> newFileWriter() { return std::make_unique<fileLogWriter>(); }

}  // namespace zelvane
