// Small fixtures shared by the logging tests: a scratch folder, a captured descriptor, a
// pinned time zone and exact instants.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"

namespace zelvane {
namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvane-log-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sends everything written to `fd` (1 or 2) into a scratch file until release().
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char name[] = "/tmp/zelvane-capture-XXXXXX";
    tmp_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(tmp_, fd_);
  }
  ~FdCapture() { release(); }
  // Restores the descriptor and returns what was written meanwhile.
  std::string release() {
    if (saved_ < 0) return text_;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    lseek(tmp_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    close(tmp_);
    return text_;
  }

 private:
  int fd_;
  int tmp_;
  int saved_;
  std::string text_;
};

// Pins the process's local zone for one test.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

inline LogTime utc(int y, int mo, int d, int h, int mi, int s, long ns = 0) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  time_t tt = timegm(&t);
  return LogTime(std::chrono::seconds(tt)) +
         std::chrono::duration_cast<LogTime::duration>(std::chrono::nanoseconds(ns));
}

// The line an output writes for `msg` at `when`: stamp, message, newline.
inline std::string line(LogTime when, const std::string& msg) {
  return std::string(formatTimeHeader(when).stamp, 25) + msg + "\n";
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Names in `dir` (not recursive), sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline mode_t fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

}  // namespace testutil
}  // namespace zelvane
