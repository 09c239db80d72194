/*
 * Keeps a registry from output names to constructors and a process-wide LevelLogger that hands
 * each message to the outputs set on it. Register fills the registry and aborts the process on a
 * null constructor or a repeated name. The first LevelLogger made registers the built-in outputs
 * once through call_once and starts with a console output, which the first SetLogger call drops
 * before adding the chosen one. writeMsg prefixes the level tag and passes one time and text to
 * every output, while stampedLine prefixes a line with the UTC stamp from formatTimeHeader.
 */
#include "log/logger.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "log/outputs.h"

namespace zelvane {

// Indexed by level 0 to 7; writeMsg checks that range before indexing levelPrefix.
const char* const levelNames[8] = {"emergency", "alert", "critical", "error",
                                   "warning",   "notice", "info",    "debug"};
const char* const levelPrefix[8] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};

namespace {

// A function-local static, so the map exists before any Register call made during static
// initialisation.
std::map<std::string, newLoggerFunc>& adapters() {
  static std::map<std::string, newLoggerFunc> m;
  return m;
}

void registerBuiltins();

std::once_flag builtinsOnce;

// Two characters per value: value v sits at 2*v, so put2 writes 0 to 99 as two digits without a
// formatting call.
const char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// v must be in 0..99; for 7 it reads entries 14 and 15, giving "07".
inline void put2(char* p, int v) {
  p[0] = kDigits2[2 * v];
  p[1] = kDigits2[2 * v + 1];
}

}  // namespace

void Register(const std::string& name, newLoggerFunc constructor) {
  if (!constructor) {
    std::fputs("logs: Register provide is nil\n", stderr);
    std::abort();
  }
  if (adapters().count(name)) {
    std::fprintf(stderr, "logs: Register called twice for provider %s\n", name.c_str());
    std::abort();
  }
  adapters()[name] = std::move(constructor);
}

// Writes 25 characters, "YYYY-MM-DDTHH:MM:SS.mmmZ ", all in UTC, and reports the local day of
// month beside them.
TimeHeader formatTimeHeader(LogTime when) {
  using namespace std::chrono;
  TimeHeader h;
  auto since = when.time_since_epoch();
  // floor, so an instant before the epoch still leaves ms in 0..999.
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm utc, local;
  gmtime_r(&t, &utc);
  localtime_r(&t, &local);
  h.localDay = local.tm_mday;
  char* b = h.stamp;
  int year = utc.tm_year + 1900;
  put2(b, (year / 100) % 100);
  put2(b + 2, year % 100);
  b[4] = '-';
  put2(b + 5, utc.tm_mon + 1);
  b[7] = '-';
  put2(b + 8, utc.tm_mday);
  b[10] = 'T';
  put2(b + 11, utc.tm_hour);
  b[13] = ':';
  put2(b + 14, utc.tm_min);
  b[16] = ':';
  put2(b + 17, utc.tm_sec);
  b[19] = '.';
  // The hundreds digit, then the last two: 45 ms gives '0' and "45", that is ".045".
  b[20] = static_cast<char>('0' + ms / 100);
  put2(b + 21, static_cast<int>(ms % 100));
  b[23] = 'Z';
  b[24] = ' ';
  return h;
}

std::string shortLocalTime(LogTime when) {
  // Local time and whole seconds, unlike the UTC stamp with milliseconds.
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// localDay may be null; the reserve covers the stamp, the message and the newline.
std::string stampedLine(LogTime when, const std::string& msg, int* localDay) {
  TimeHeader h = formatTimeHeader(when);
  if (localDay) *localDay = h.localDay;
  std::string line;
  line.reserve(sizeof h.stamp + msg.size() + 1);
  line.append(h.stamp, sizeof h.stamp);
  line += msg;
  line += '\n';
  return line;
}

// The line is built before the lock; the lock keeps concurrent lines from interleaving on fd_, and
// the loop resends after short writes and retries on EINTR.
void logWriter::println(LogTime when, const std::string& msg) {
  std::string line = stampedLine(when, msg);
  std::lock_guard<std::mutex> l(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = socket_ ? ::send(fd_, p, left, MSG_NOSIGNAL) : ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the result is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A queueLen of zero or less becomes 1000; the console output is added through setLogger, leaving
// init_ false.
LevelLogger::LevelLogger(int queueLen) : queueLen_(queueLen > 0 ? queueLen : 1000) {
  std::call_once(builtinsOnce, registerBuiltins);
  setLogger("console", {});
}

LevelLogger::~LevelLogger() = default;

error LevelLogger::SetLogger(const std::string& adapterName, const std::vector<std::string>& configs) {
  std::lock_guard<std::mutex> l(lock_);
  // The first public call drops the default console output, so the chosen outputs replace it.
  if (!init_) {
    outputs_.clear();
    init_ = true;
  }
  return setLogger(adapterName, configs);
}

error LevelLogger::setLogger(const std::string& adapterName, const std::vector<std::string>& configs) {
  // Only the first config is used; with none, the output gets "{}".
  std::string config = configs.empty() ? "{}" : configs.front();
  for (const auto& o : outputs_) {
    if (o.name == adapterName) {
      return Errorf("logs: duplicate adaptername %q (you have set this logger before)", adapterName);
    }
  }
  auto it = adapters().find(adapterName);
  if (it == adapters().end()) return Errorf("logs: unknown adaptername %q (forgotten Register?)", adapterName);
  std::unique_ptr<LogAdapter> out = it->second();
  // On a failed Init the output is not added and the error also goes to stderr.
  if (error e = out->Init(config)) {
    std::string line = "logs.LevelLogger.SetLogger: " + e.Error() + "\n";
    (void)!::write(2, line.data(), line.size());
    return e;
  }
  outputs_.push_back({adapterName, std::move(out)});
  return nullptr;
}

void LevelLogger::writeMsg(int level, std::string msg) {
  LogTime when = std::chrono::system_clock::now();
  std::string tagged;
  tagged.reserve(4 + msg.size());
  if (level >= 0 && level < 8) tagged += levelPrefix[level];
  tagged += msg;
  // A failing output is reported to stderr and the loop goes on to the others.
  for (auto& o : outputs_) {
    if (error e = o.adapter->WriteMsg(when, tagged, level)) {
      std::string line = Sprintf("unable to WriteMsg to adapter:%v,error:%v\n", o.name, e);
      (void)!::write(2, line.data(), line.size());
    }
  }
}

void LevelLogger::Close() {
  // Every output is flushed before any is destroyed.
  for (auto& o : outputs_) o.adapter->Flush();
  for (auto& o : outputs_) o.adapter->Destroy();
  outputs_.clear();
}

// The registry, filled once before the first logger is made. Each output's constructor lives
// beside its implementation.
namespace {
void registerBuiltins() {
  Register("conn", newConnWriter);
  Register("console", NewConsole);
  Register("file", newFileWriter);
  Register("jianliao", newJLWriter);
  Register("multifile", [] { return newMultiFileWriter(); });
  Register("slack", newSLACKWriter);
  Register("smtp", newSMTPWriter);
}
}  // namespace

// Priority 101 builds Logger before setStartLevel (102), so SetLevel runs on a constructed object.
__attribute__((init_priority(101))) LevelLogger Logger(10000);

namespace {
struct startLevel {
  startLevel() { Logger.SetLevel(LevelInformational); }
};
__attribute__((init_priority(102))) startLevel setStartLevel;
}  // namespace

}  // namespace zelvane
