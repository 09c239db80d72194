/*
 * Tests the levelled logger's rules (level filtering, message tags, the default console, the order
 * of outputs, SetLogger failures, failing writes and Close), then the console output, the registry
 * and the time header. A recorder output, registered as "recA" and "recB", appends each call it
 * gets to the shared `events` list, which each fixture test clears in SetUp; writes() reduces that
 * list to "output message" strings for comparison. FdCapture takes over standard output or
 * standard error so the tests can check exactly what reached them.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "log/json.h"
#include "log/test_util.h"

namespace zelvane {
namespace {

using testutil::FdCapture;
using testutil::readFile;
using testutil::utc;

// An output that records what reaches it, for the logger's own rules. Settings "fail" make
// Init fail; {"failWrites": true} makes every write fail.
struct Event {
  std::string output;
  std::string what;  // "write", "flush" or "destroy"
  std::string msg;
  // Zero, as is `when`, for flush and destroy events.
  int level;
  LogTime when;
};
// Shared by every recorder instance, so one list holds the interleaved calls of recA and recB in
// the order they happened.
std::vector<Event> events;

class recorder : public LogAdapter {
 public:
  explicit recorder(std::string name) : name_(std::move(name)) {}
  void Destroy() override { events.push_back({name_, "destroy", "", 0, {}}); }
  void Flush() override { events.push_back({name_, "flush", "", 0, {}}); }
  error Init(const std::string& config) override {
    // Checked before any JSON decoding, so "fail" is refused even though it is not an object.
    if (config == "fail") return Errors("recorder refuses");
    return decodeFields(config, {{"failWrites", bind(failWrites_)}});
  }
  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    // The write is recorded before the failure is returned, so a failing output still shows up in
    // writes().
    events.push_back({name_, "write", msg, level, when});
    return failWrites_ ? Errors("boom") : error();
  }

 private:
  std::string name_;
  bool failWrites_ = false;
};

// Runs at static initialisation, before any test, and only once: a second Register of the same
// name would end the process.
const bool registered = [] {
  Register("recA", [] { return std::make_unique<recorder>("recA"); });
  Register("recB", [] { return std::make_unique<recorder>("recB"); });
  return true;
}();

std::vector<std::string> writes() {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.what == "write") out.push_back(e.output + " " + e.msg);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { events.clear(); }
  testutil::TempDir dir;
  // "daily" is false so the file keeps its plain name and tests can read it back as dir/name.
  std::string fileSettings(const std::string& name) { return ojson{{"filename", dir / name}, {"daily", false}}.dump(); }
};

TEST(GlobalLogger, StartsAtInformationalWithItsConsole) {
  // Relies on the state from process start: level 6, so Debug is dropped and only the red Error
  // line reaches the console.
  EXPECT_EQ(Logger.GetLevel(), LevelInformational);
  FdCapture out(1);
  Logger.Debug("not shown");
  Logger.Error("shown %d", 1);
  std::regex form("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z \x1b\\[1;31m\\[E\\] shown 1\x1b\\[0m\n");
  std::string got = out.release();
  EXPECT_TRUE(std::regex_match(got, form)) << got;
}

TEST_F(LoggerTest, MessageTextTagsAndLevelFiltering) {
  LevelLogger lg(0);
  ASSERT_FALSE(lg.SetLogger("recA"));
  ASSERT_FALSE(lg.SetLogger("recB"));
  lg.SetLevel(LevelInformational);
  // With no arguments the text is written as is, so the lone % survives; with arguments %% becomes
  // % and %q quotes.
  lg.Informational("100%");
  lg.Debug("hidden %d", 1);
  lg.SetLevel(LevelDebug);
  lg.Debug("shown %d%%", 2);
  lg.Warn("w %s", "x");
  lg.Warning("w %s", "x");
  lg.Info("i %q", "q");
  lg.Informational("i %q", "q");
  lg.Error("two\nlines");
  std::vector<std::string> want;
  // Each message appears once per output, in the order the outputs were added.
  for (const char* m : {"[I] 100%", "[D] shown 2%", "[W] w x", "[W] w x", "[I] i \"q\"", "[I] i \"q\"", "[E] two\nlines"}) {
    want.push_back(std::string("recA ") + m);
    want.push_back(std::string("recB ") + m);
  }
  EXPECT_EQ(writes(), want);
  // Every output of one message gets the same time and the level number.
  ASSERT_EQ(events.size(), want.size());
  // Only writes happened, so events come in recA/recB pairs of one message, and both must carry
  // the same time.
  for (size_t i = 0; i + 1 < events.size(); i += 2) EXPECT_EQ(events[i].when, events[i + 1].when);
  EXPECT_EQ(events[0].level, LevelInformational);
  EXPECT_EQ(events[2].level, LevelDebug);
  EXPECT_EQ(events.back().level, LevelError);
}

TEST_F(LoggerTest, DefaultConsoleUntilTheFirstSetLoggerThenAppends) {
  LevelLogger lg(0);
  FdCapture out(1);
  lg.Warn("before");
  // This first SetLogger drops the default console, so "only in the file" never reaches standard
  // output.
  ASSERT_FALSE(lg.SetLogger("file", {fileSettings("a.log")}));
  lg.Info("only in the file");
  ASSERT_FALSE(lg.SetLogger("console", {""}));
  lg.Info("both");
  lg.Close();
  std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ";
  // Warning is coloured 1;33 and informational 1;34 on the console.
  std::regex console(stamp + "\x1b\\[1;33m\\[W\\] before\x1b\\[0m\n" + stamp + "\x1b\\[1;34m\\[I\\] both\x1b\\[0m\n");
  std::string got = out.release();
  EXPECT_TRUE(std::regex_match(got, console)) << got;
  std::regex file(stamp + "\\[I\\] only in the file\n" + stamp + "\\[I\\] both\n");
  EXPECT_TRUE(std::regex_match(readFile(dir / "a.log"), file)) << readFile(dir / "a.log");
}

TEST_F(LoggerTest, OutputsReceiveMessagesInTheOrderAdded) {
  LevelLogger lg(0);
  ASSERT_FALSE(lg.SetLogger("recB"));
  ASSERT_FALSE(lg.SetLogger("recA"));
  lg.Info("m");
  EXPECT_EQ(writes(), (std::vector<std::string>{"recB [I] m", "recA [I] m"}));
}

TEST_F(LoggerTest, DuplicateAndUnknownNamesAreReturnedOnly) {
  LevelLogger lg(0);
  ASSERT_FALSE(lg.SetLogger("file", {fileSettings("a.log")}));
  FdCapture err(2);
  error dup = lg.SetLogger("file", {fileSettings("b.log")});
  error unknown = lg.SetLogger("no\"such");
  EXPECT_EQ(dup.Error(), "logs: duplicate adaptername \"file\" (you have set this logger before)");
  // The quote inside the name is escaped in the message by %q-style quoting.
  EXPECT_EQ(unknown.Error(), "logs: unknown adaptername \"no\\\"such\" (forgotten Register?)");
  lg.Info("once");
  lg.Close();
  // Duplicate and unknown names are only returned; nothing is printed, unlike failed Init below.
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(testutil::splitLines(readFile(dir / "a.log")).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.log"));
}

TEST_F(LoggerTest, FailedInitIsReportedAndNotAdded) {
  LevelLogger lg(0);
  FdCapture err(2);
  error e = lg.SetLogger("file", {"{}"});
  error r = lg.SetLogger("recA", {"fail"});
  EXPECT_EQ(e.Error(), "jsonconfig must have filename");
  EXPECT_EQ(r.Error(), "recorder refuses");
  EXPECT_EQ(err.release(),
            "logs.LevelLogger.SetLogger: jsonconfig must have filename\nlogs.LevelLogger.SetLogger: recorder refuses\n");
  // Not in the list: adding them again is no duplicate.
  EXPECT_FALSE(lg.SetLogger("file", {fileSettings("a.log")}));
  EXPECT_FALSE(lg.SetLogger("recA"));
}

TEST_F(LoggerTest, FailingOutputIsReportedAndTheNextStillWrites) {
  LevelLogger lg(0);
  ASSERT_FALSE(lg.SetLogger("recA", {R"({"failWrites": true})"}));
  ASSERT_FALSE(lg.SetLogger("recB"));
  FdCapture err(2);
  lg.Error("x");
  // A write failure is printed and does not stop later outputs from receiving the message.
  EXPECT_EQ(err.release(), "unable to WriteMsg to adapter:recA,error:boom\n");
  EXPECT_EQ(writes(), (std::vector<std::string>{"recA [E] x", "recB [E] x"}));
}

TEST_F(LoggerTest, CloseFlushesThenDestroysThenDropsEverythingSilently) {
  LevelLogger lg(0);
  ASSERT_FALSE(lg.SetLogger("recA"));
  ASSERT_FALSE(lg.SetLogger("file", {fileSettings("a.log")}));
  ASSERT_FALSE(lg.SetLogger("recB"));
  lg.Info("kept");
  events.clear();
  lg.Close();
  std::vector<std::string> seq;
  for (const auto& e : events) seq.push_back(e.output + " " + e.what);
  // The file output records nothing here; every output is flushed before any is destroyed.
  EXPECT_EQ(seq, (std::vector<std::string>{"recA flush", "recB flush", "recA destroy", "recB destroy"}));
  events.clear();
  FdCapture out(1), err(2);
  lg.Error("dropped");
  EXPECT_EQ(out.release(), "");
  EXPECT_EQ(err.release(), "");
  EXPECT_TRUE(events.empty());
  // The file still holds only the "kept" line, so the dropped message never reached it.
  EXPECT_EQ(testutil::splitLines(readFile(dir / "a.log")).size(), 1u);
}

TEST_F(LoggerTest, EveryBuiltinOutputIsRegistered) {
  LevelLogger lg(0);
  for (const char* name : {"conn", "console", "file", "jianliao", "multifile", "slack", "smtp"}) {
    std::string settings = "{}";
    // The file outputs need a filename; the others accept an empty object.
    if (std::string(name) == "file" || std::string(name) == "multifile") settings = fileSettings(std::string(name) + ".log");
    error e = lg.SetLogger(name, {settings});
    EXPECT_FALSE(e) << name << ": " << e.Error();
  }
  lg.Close();
}

TEST(ConsoleOutput, SettingsColourAndLevel) {
  LogTime t = utc(2031, 11, 28, 19, 46, 33, 250000000);
  struct Case {
    std::string settings;
    int level;
    std::string want;
  } cases[] = {
      {"", LevelError, "2031-11-28T19:46:33.250Z \x1b[1;31m[E] m\x1b[0m\n"},
      {"{}", LevelDebug, "2031-11-28T19:46:33.250Z \x1b[1;44m[E] m\x1b[0m\n"},
      {R"({"Color": false})", LevelError, "2031-11-28T19:46:33.250Z [E] m\n"},
      {R"({"level": 3})", LevelError, "2031-11-28T19:46:33.250Z \x1b[1;31m[E] m\x1b[0m\n"},
      {R"({"level": 3})", LevelWarning, ""},
  };
  for (const auto& c : cases) {
    auto out = NewConsole();
    ASSERT_FALSE(out->Init(c.settings)) << c.settings;
    FdCapture cap(1);
    EXPECT_FALSE(out->WriteMsg(t, "[E] m", c.level));
    EXPECT_EQ(cap.release(), c.want) << c.settings;
  }
  // Non-JSON text and values of the wrong type must make Init fail.
  for (const char* bad : {"nope", R"({"level": "3"})", R"({"color": 1})"}) EXPECT_TRUE(NewConsole()->Init(bad)) << bad;
}

TEST(Registry, MisuseStopsTheProcess) {
  // The threadsafe style re-runs the test binary for the death check instead of forking this
  // process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Register("x", nullptr), "logs: Register provide is nil");
  EXPECT_DEATH(Register("console", NewConsole), "logs: Register called twice for provider console");
}

TEST(FormatTimeHeader, StampIsUTCAndDayIsLocal) {
  // 23:30 UTC on the 5th is 01:30 on the 6th here, so the stamp says 05 and the local day is 6.
  testutil::ZoneGuard z("EET-2");  // two hours ahead of UTC, no daylight saving
  struct Case {
    LogTime when;
    std::string stamp;
    int day;
  } cases[] = {
      {utc(2031, 11, 28, 19, 46, 33, 250999000), "2031-11-28T19:46:33.250Z ", 28},
      {utc(2031, 11, 5, 21, 30, 0, 0), "2031-11-05T21:30:00.000Z ", 5},
      {utc(2031, 11, 5, 23, 30, 0, 0), "2031-11-05T23:30:00.000Z ", 6},
      {utc(2020, 1, 1, 0, 0, 0, 999900000), "2020-01-01T00:00:00.999Z ", 1},
  };
  for (const auto& c : cases) {
    TimeHeader h = formatTimeHeader(c.when);
    EXPECT_EQ(std::string(h.stamp, 25), c.stamp);
    EXPECT_EQ(h.localDay, c.day);
  }
}

}  // namespace
}  // namespace zelvane
