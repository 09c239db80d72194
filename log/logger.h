// The process-wide levelled logger.
//
// `Logger` exists from process start at level 6 with one console output. The driver replaces
// the outputs with SetLogger and closes them with Close at exit. The level methods take a
// format text and arguments (see log/format.h); with no arguments the text is written as is.
//
// Thread safety: the level methods may be called from any thread at any time (the disk
// library calls them from its own threads). SetLogger, SetLevel and Close are called only by
// the driver while no job thread runs. Each output serialises its own lines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "err/err.h"
#include "log/format.h"

namespace zelvane {

using LogTime = std::chrono::system_clock::time_point;

inline constexpr int LevelEmergency = 0;
inline constexpr int LevelAlert = 1;
inline constexpr int LevelCritical = 2;
inline constexpr int LevelError = 3;
inline constexpr int LevelWarning = 4;
inline constexpr int LevelNotice = 5;
inline constexpr int LevelInformational = 6;
inline constexpr int LevelDebug = 7;

extern const char* const levelNames[8];
extern const char* const levelPrefix[8];

// One log output. Init is called once, right after construction.
class LogAdapter {
 public:
  virtual ~LogAdapter() = default;
  virtual void Destroy() = 0;
  virtual void Flush() = 0;
  virtual error Init(const std::string& config) = 0;
  // `msg` starts with the level tag; `when` is the time of the logging call.
  virtual error WriteMsg(LogTime when, const std::string& msg, int level) = 0;
};

using newLoggerFunc = std::function<std::unique_ptr<LogAdapter>()>;

// The console output: coloured lines on standard output, level 7. The registry's "console".
std::unique_ptr<LogAdapter> NewConsole();

// Adds a registry entry. Misuse ends the process (nil constructor, name used twice).
void Register(const std::string& name, newLoggerFunc constructor);

// The 25-byte UTC stamp "YYYY-MM-DDThh:mm:ss.mmmZ " and the local day of the month of `when`.
struct TimeHeader {
  char stamp[25];
  int localDay;
};
TimeHeader formatTimeHeader(LogTime when);

// The stamp of `when`, the message and a newline: one log line. Stores the local day of the
// month of `when` in `localDay` when given.
std::string stampedLine(LogTime when, const std::string& msg, int* localDay = nullptr);

// The short local time "YYYY-MM-DD hh:mm:ss" that chat and mail outputs put before a message.
std::string shortLocalTime(LogTime when);

// One stamped line per write call, serialised by its own lock, so lines of concurrent
// threads never mix. The descriptor is not owned. With `socket` set the line goes out with
// send(), so a peer that went away makes the write fail instead of raising SIGPIPE.
class logWriter {
 public:
  explicit logWriter(int fd, bool socket = false) : fd_(fd), socket_(socket) {}
  // Writes stamp, message and newline; a failed write is ignored.
  void println(LogTime when, const std::string& msg);

 private:
  std::mutex mu_;
  const int fd_;
  const bool socket_;
};

class LevelLogger {
 public:
  // queueLen is kept for compatibility and has no effect; <= 0 means 1000.
  explicit LevelLogger(int queueLen = 0);
  ~LevelLogger();

  // The first call drops the default console output; each call adds one output.
  error SetLogger(const std::string& adapterName, const std::vector<std::string>& configs = {});
  void SetLevel(int l) { level_.store(l, std::memory_order_relaxed); }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // Flushes, destroys and drops every output; later messages are dropped.
  void Close();

  template <class... A>
  void Error(std::string_view format, const A&... args) { log(LevelError, format, args...); }
  template <class... A>
  void Warning(std::string_view format, const A&... args) { log(LevelWarning, format, args...); }
  template <class... A>
  void Warn(std::string_view format, const A&... args) { log(LevelWarning, format, args...); }
  template <class... A>
  void Informational(std::string_view format, const A&... args) { log(LevelInformational, format, args...); }
  template <class... A>
  void Info(std::string_view format, const A&... args) { log(LevelInformational, format, args...); }
  template <class... A>
  void Debug(std::string_view format, const A&... args) { log(LevelDebug, format, args...); }

  template <class... A>
  void log(int level, std::string_view format, const A&... args) {
    if (level > level_.load(std::memory_order_relaxed)) return;
    if constexpr (sizeof...(A) == 0) {
      writeMsg(level, std::string(format));
    } else {
      writeMsg(level, Sprintf(format, args...));
    }
  }

  // Queue length handed to the constructor (never used for writing).
  int queueLength() const { return queueLen_; }

 private:
  struct nameLogger {
    std::string name;
    std::unique_ptr<LogAdapter> adapter;
  };
  error setLogger(const std::string& adapterName, const std::vector<std::string>& configs);
  void writeMsg(int level, std::string msg);

  std::mutex lock_;  // held while an output is added
  std::atomic<int> level_{LevelDebug};
  bool init_ = false;
  int queueLen_;
  // Read without a lock on the message path; changed only by the driver while no job runs.
  std::vector<nameLogger> outputs_;
};

// The one process-wide logger.
extern LevelLogger Logger;

}  // namespace zelvane
