/*
 * Tests the file log output through its public methods, using a fixture environment that supplies
 * a fixed clock, queues deletion tasks instead of running them, can make opens fail and turns the
 * timer thread off. Each test builds a writer with open(), writes messages at chosen times, then
 * checks file names, contents, modes and what reached standard error. The local zone is two hours
 * ahead of UTC, so every local date change falls at 22:00 UTC, which the daily and date-naming
 * tests rely on.
 */
#include "log/file.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "log/test_util.h"

namespace zelvane {
namespace {

using testutil::listDir;
using testutil::readFile;
using testutil::line;
using testutil::utc;

// 50 × 1024 × 1024 = 52428800 bytes, the size limit of the driver's settings.
constexpr int64_t k50MiB = 52428800;

// A file output on a clock of the test's own (two hours ahead of UTC), whose deletion tasks
// are collected rather than run, so each test decides when they run.
class FileOutputTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // The sign in a POSIX TZ string is inverted: "EET-2" is UTC plus two hours, so local midnight is
  // 22:00 UTC.
  testutil::ZoneGuard zone{"EET-2"};
  LogTime now = utc(2031, 11, 28, 8, 0, 0);  // 10:00 local
  std::vector<std::function<void()>> tasks;
  int failOpens = 0;  // opens still to fail, with "No space left on device"

  // Each call makes a fresh environment bound to this fixture, so a test that later changes `now`
  // or `failOpens` still affects writers built earlier. With dailyTimer off no thread runs; the
  // daily test happens only when a test calls runDueDailyTests.
  fileLogEnv env() {
    fileLogEnv e;
    e.now = [this] { return now; };
    e.startTask = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    e.open = [this](const std::string& p, int flags, mode_t mode) {
      // The count drops before the failure, so setting failOpens to 1 fails exactly the next open,
      // whatever it is for.
      if (failOpens > 0) {
        --failOpens;
        errno = ENOSPC;
        return -1;
      }
      return ::open(p.c_str(), flags, mode);
    };
    e.dailyTimer = false;
    return e;
  }

  // EXPECT rather than ASSERT: a failed Init is recorded, but the writer is still returned and the
  // caller goes on.
  std::unique_ptr<fileLogWriter> open(const ojson& settings) {
    auto w = std::make_unique<fileLogWriter>(env());
    error e = w->Init(settings.dump());
    EXPECT_FALSE(e) << e.Error();
    return w;
  }

  std::string path(const std::string& name) { return dir / name; }
};


// Mixed case in the keys must not matter, the unknown key must not fail Init, and a null value
// under a second spelling of maxdays must leave the 9 in place.
TEST_F(FileOutputTest, SettingsKeysMatchWithoutCase) {
  auto w = open({{"FILENAME", path("a.log")}, {"MaxSize", k50MiB}, {"Daily", false}, {"maxLines", 3},
                 {"MAXDAYS", 9}, {"Rotate", false}, {"LeVeL", 4}, {"Perm", "0600"}, {"RotatePerm", "0400"},
                 {"unknown", "ignored"}, {"maxdays", nullptr}});
  const fileLogSettings& s = w->settings();
  EXPECT_EQ(s.Filename, path("a.log"));
  EXPECT_EQ(s.MaxSize, k50MiB);
  EXPECT_FALSE(s.Daily);
  EXPECT_EQ(s.MaxLines, 3);
  EXPECT_EQ(s.MaxDays, 9);
  EXPECT_FALSE(s.Rotate);
  EXPECT_EQ(s.Level, 4);
  EXPECT_EQ(s.Perm, "0600");
  EXPECT_EQ(s.RotatePerm, "0400");

  // Only the filename is given, so every other field must take its default.
  auto d = open({{"filename", path("b.log")}});
  EXPECT_EQ(d->settings().MaxSize, 0);
  EXPECT_TRUE(d->settings().Daily);
  EXPECT_EQ(d->settings().MaxDays, 7);
  EXPECT_EQ(d->settings().Perm, "0660");
  EXPECT_EQ(d->settings().RotatePerm, "0440");
}

// Every case must fail Init; the placeholders "F" and MISSING are swapped for paths in the temp
// folder before the text is parsed.
TEST_F(FileOutputTest, InitFailures) {
  struct Case {
    std::string settings;
    std::string want;  // the whole error text, or a part of it when `exact` is false
    bool exact;
  } cases[] = {
      {"{}", "jsonconfig must have filename", true},
      {R"({"filename": ""})", "jsonconfig must have filename", true},
      {"not json", "invalid JSON", false},
      {"[1]", "cannot unmarshal", false},
      {R"({"filename": 7})", "cannot unmarshal", false},
      {R"({"filename": "F", "maxsize": 1.5})", "cannot unmarshal", false},
      {R"({"filename": "F", "daily": "yes"})", "cannot unmarshal", false},
      {R"({"filename": "F", "perm": "0x644"})", "0x644", false},
      {R"({"filename": "F", "perm": "0648"})", "0648", false},
      {R"({"filename": "F", "perm": ""})", "octal", false},
      {R"({"filename": "MISSING/x.log"})", "No such file or directory", false},
  };
  for (const auto& c : cases) {
    std::string settings = c.settings;
    size_t at = settings.find("\"F\"");
    // Three characters are the placeholder with both of its quotes; they are replaced by the
    // quoted path of f.log, so a case that passed every check could really open a file.
    if (at != std::string::npos) settings.replace(at, 3, "\"" + path("f.log") + "\"");
    at = settings.find("MISSING");
    // The "missing" subfolder is never created, so opening a file inside it fails with "No such
    // file or directory".
    if (at != std::string::npos) settings.replace(at, 7, path("missing"));
    fileLogWriter w(env());
    error e = w.Init(settings);
    ASSERT_TRUE(e) << settings;
    if (c.exact) {
      EXPECT_EQ(e.Error(), c.want);
    } else {
      EXPECT_NE(e.Error().find(c.want), std::string::npos) << e.Error();
    }
  }
  // A bad mode is found before anything is created.
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// The extension comes from the base name alone: the dot in the folder "a.b" is ignored, a name
// without an extension keeps its whole path as the name part and gets ".log" as suffix, and
// "x.tar.gz" splits at its last dot.
TEST_F(FileOutputTest, SuffixAndNameLessSuffix) {
  // Created first so that "a.b/job" can actually be opened.
  std::filesystem::create_directory(path("a.b"));
  struct Case {
    std::string name, only, suffix;
  } cases[] = {
      {"db01-vm-42.log", "db01-vm-42", ".log"},
      {"job", "job", ".log"},
      {"a.b/job", "a.b/job", ".log"},
      {"x.tar.gz", "x.tar", ".gz"},
  };
  for (const auto& c : cases) {
    auto w = open({{"filename", path(c.name)}});
    EXPECT_EQ(w->fileNameOnly(), path(c.only)) << c.name;
    EXPECT_EQ(w->suffix(), c.suffix) << c.name;
  }
}

// With level 4, the informational message is dropped while warning and error pass. The stamp is
// UTC with the fraction cut, not rounded, to milliseconds: 250999000 ns prints as .250. A newline
// inside a message is written as it is, and only one newline is added at the end.
TEST_F(FileOutputTest, LineIsStampTagMessageNewlineAndLevelFilters) {
  auto w = open({{"filename", path("a.log")}, {"level", 4}});
  LogTime t = utc(2031, 11, 28, 19, 46, 33, 250999000);
  EXPECT_FALSE(w->WriteMsg(t, "[I] dropped", LevelInformational));
  EXPECT_FALSE(w->WriteMsg(t, "[W] kept", LevelWarning));
  EXPECT_FALSE(w->WriteMsg(t, "[E] two\nlines", LevelError));
  EXPECT_EQ(readFile(path("a.log")), "2031-11-28T19:46:33.250Z [W] kept\n2031-11-28T19:46:33.250Z [E] two\nlines\n");
}

// A umask of 0777 would clear every permission bit of a new file, so matching modes show that the
// writer sets them itself. With maxlines 1 the second message rotates the first into
// "<name>.2031-11-28.001.log", which must carry rotateperm while the reopened active file carries
// perm again.
TEST_F(FileOutputTest, ModesAreExactWhateverTheUmask) {
  struct Case {
    std::string perm, rotatePerm;
    mode_t active, rotated;
  } cases[] = {{"0644", "0440", 0644, 0440}, {"0440", "0600", 0440, 0600}, {"0666", "0400", 0666, 0400}};
  mode_t old = umask(0777);
  for (const auto& c : cases) {
    std::string name = "m" + c.perm + ".log";
    auto w = open({{"filename", path(name)}, {"perm", c.perm}, {"rotateperm", c.rotatePerm}, {"maxlines", 1}});
    EXPECT_EQ(testutil::fileMode(path(name)), c.active);
    ASSERT_FALSE(w->WriteMsg(now, "[I] one", LevelInformational));
    ASSERT_FALSE(w->WriteMsg(now, "[I] two", LevelInformational));
    EXPECT_EQ(testutil::fileMode(path("m" + c.perm + ".2031-11-28.001.log")), c.rotated);
    EXPECT_EQ(testutil::fileMode(path(name)), c.active);
  }
  umask(old);
}

// The driver's settings: rotation by size at 50 MiB, nothing else.
ojson driverSettings(const std::string& file) {
  return {{"filename", file}, {"perm", "0644"}, {"MaxSize", k50MiB}, {"Daily", false}};
}

// truncate pads the one-line file to 50 MiB with a hole, so Init counts the full size and the
// first message is already at the limit: rotation runs before the write, the rotated file keeps
// exactly 52428800 bytes, and one deletion task is queued.
TEST_F(FileOutputTest, ExistingFileCountsAndRotatesBeforeTheFirstMessage) {
  {
    std::ofstream(path("db.log")) << "earlier run\n";
  }
  ASSERT_EQ(truncate(path("db.log").c_str(), k50MiB), 0);  // sparse: no 50 MiB written
  auto w = open(driverSettings(path("db.log")));
  ASSERT_FALSE(w->WriteMsg(now, "[I] first", LevelInformational));
  EXPECT_EQ(readFile(path("db.log")), line(now, "[I] first"));
  EXPECT_EQ(std::filesystem::file_size(path("db.2031-11-28.001.log")), static_cast<uintmax_t>(k50MiB));
  EXPECT_EQ(tasks.size(), 1u);
}

// The rotation test runs before each write. The first line is 35 bytes: a 24-character stamp, a
// space, "[I] first" (9) and the newline. It takes the file from 10 bytes under the limit to 25
// over without a rotation; the next message finds the file past the limit and rotates first,
// leaving 52428790 + 35 bytes in the rotated file.
TEST_F(FileOutputTest, LineReachingTheLimitStaysAndTheNextRotates) {
  {
    std::ofstream(path("db.log")) << "x";
  }
  ASSERT_EQ(truncate(path("db.log").c_str(), k50MiB - 10), 0);
  auto w = open(driverSettings(path("db.log")));
  ASSERT_FALSE(w->WriteMsg(now, "[I] first", LevelInformational));  // 35 bytes: passes the limit
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"db.log"});
  ASSERT_FALSE(w->WriteMsg(now, "[I] second", LevelInformational));
  EXPECT_EQ(readFile(path("db.log")), line(now, "[I] second"));
  EXPECT_EQ(std::filesystem::file_size(path("db.2031-11-28.001.log")), static_cast<uintmax_t>(k50MiB - 10 + 35));
}

// With maxlines 1, every message after the first rotates the previous line away: m2 moves m1 to
// 001, and m3 moves m2 to 002.
TEST_F(FileOutputTest, RotatedNamesTakeTheLowestFreeNumberOfTheLocalDate) {
  auto w = open({{"filename", path("db.log")}, {"maxlines", 1}, {"daily", false}});
  LogTime day28 = utc(2031, 11, 28, 21, 30, 0);  // 23:30 local
  LogTime day29 = utc(2031, 11, 28, 22, 30, 0);  // 00:30 local, the next day
  for (const char* m : {"[I] m1", "[I] m2", "[I] m3"}) ASSERT_FALSE(w->WriteMsg(day28, m, LevelInformational));
  EXPECT_EQ(readFile(path("db.2031-11-28.001.log")), line(day28, "[I] m1"));
  EXPECT_EQ(readFile(path("db.2031-11-28.002.log")), line(day28, "[I] m2"));

  // Once 001 is free, the next rotation takes it again rather than 003.
  std::filesystem::remove(path("db.2031-11-28.001.log"));
  ASSERT_FALSE(w->WriteMsg(day28, "[I] m4", LevelInformational));
  EXPECT_EQ(readFile(path("db.2031-11-28.001.log")), line(day28, "[I] m3"));

  // 00:30 local on the 29th: the rotated name carries the local date of the message that rotates,
  // the 29th, although m4 was written on the 28th, and numbering for that date starts again at
  // 001.
  ASSERT_FALSE(w->WriteMsg(day29, "[I] m5", LevelInformational));
  EXPECT_EQ(readFile(path("db.2031-11-29.001.log")), line(day28, "[I] m4"));
  EXPECT_EQ(readFile(path("db.log")), line(day29, "[I] m5"));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"db.2031-11-28.001.log", "db.2031-11-28.002.log",
                                                            "db.2031-11-29.001.log", "db.log"}));
}

TEST_F(FileOutputTest, AllNumbersTakenIsReportedAndTheLineStillLands) {
  // All 999 numbers of the date are taken, so every rotation attempt fails.
  for (int n = 1; n <= 999; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "db.2031-11-28.%03d.log", n);
    std::ofstream{path(name)};
  }
  {
    std::ofstream(path("db.log")) << "old\n";
  }
  auto w = open({{"filename", path("db.log")}, {"maxlines", 1}});  // the old line counts: due at once
  testutil::FdCapture err(2);
  // Each write reports the failed rotation once on standard error and still appends its line; no
  // rotation succeeded, so no deletion task was queued.
  EXPECT_FALSE(w->WriteMsg(now, "[I] m1", LevelInformational));
  EXPECT_FALSE(w->WriteMsg(now, "[I] m2", LevelInformational));
  std::string want = "FileLogWriter(\"" + path("db.log") + "\"): Rotate: Cannot find free log number to rename " +
                     path("db.log") + "\n";
  EXPECT_EQ(err.release(), want + want);
  EXPECT_EQ(readFile(path("db.log")), "old\n" + line(now, "[I] m1") + line(now, "[I] m2"));
  EXPECT_TRUE(tasks.empty());
}

TEST_F(FileOutputTest, NameWithoutExtensionRotatesAndCleansWithLog) {
  // Without an extension the rotated file gets ".log", and the deletion looks for names that start
  // with "job" and end in ".log".
  auto w = open({{"filename", path("job")}, {"maxlines", 1}});
  ASSERT_FALSE(w->WriteMsg(now, "[I] one", LevelInformational));
  ASSERT_FALSE(w->WriteMsg(now, "[I] two", LevelInformational));
  EXPECT_EQ(readFile(path("job.2031-11-28.001.log")), line(now, "[I] one"));

  time_t t = std::chrono::system_clock::to_time_t(now);
  // Index 0 is the access time, left alone by UTIME_OMIT; index 1 is the modification time read by
  // the deletion's age test: now for the fresh rotated file, eight days back for the two planted
  // ones.
  struct timespec young[2] = {{0, UTIME_OMIT}, {t, 0}};
  struct timespec old[2] = {{0, UTIME_OMIT}, {t - 8 * 86400, 0}};
  utimensat(AT_FDCWD, path("job.2031-11-28.001.log").c_str(), young, 0);
  for (const char* name : {"job.2031-11-20.001.log", "job.2031-11-20.001.txt"}) {
    std::ofstream{path(name)};
    utimensat(AT_FDCWD, path(name).c_str(), old, 0);
  }
  // The eight-day-old ".txt" file stays for its suffix, its ".log" twin is removed, and the active
  // "job" never ends in ".log".
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"job", "job.2031-11-20.001.txt", "job.2031-11-28.001.log"}));
}

// The queued task runs only after the folder is filled, and ages are measured from now. Just over
// 7 days is removed while 60 s under stays; "db.log.bak" has the wrong ending, "other..." the
// wrong start, and "db.old.log" is a folder. Files in subfolders at any depth match by base name,
// so "sub/deeper/dbx.log" goes too, while the folders stay.
TEST_F(FileOutputTest, DeletionRemovesOldMatchingFilesAnywhereUnderTheFolder) {
  auto w = open({{"filename", path("db.log")}, {"maxlines", 1}});
  ASSERT_FALSE(w->WriteMsg(now, "[I] one", LevelInformational));
  ASSERT_FALSE(w->WriteMsg(now, "[I] two", LevelInformational));  // rotates: one deletion task
  ASSERT_EQ(tasks.size(), 1u);

  time_t t = std::chrono::system_clock::to_time_t(now);
  struct Entry {
    std::string name;
    time_t age;  // seconds before now
    bool folder;
    bool stays;
  } entries[] = {
      {"db.log", 0, false, true},
      {"db.2031-11-28.001.log", 0, false, true},
      {"db.2031-11-20.001.log", 7 * 86400 + 1, false, false},
      {"db.2031-11-21.001.log", 7 * 86400 - 60, false, true},
      {"db.log.bak", 30 * 86400, false, true},
      {"other.2031-10-01.001.log", 30 * 86400, false, true},
      {"db.old.log", 30 * 86400, true, true},
      {"sub", 30 * 86400, true, true},
      {"sub/db.2031-10-01.003.log", 30 * 86400, false, false},
      {"sub/deeper", 30 * 86400, true, true},
      {"sub/deeper/dbx.log", 30 * 86400, false, false},
  };
  for (const auto& e : entries) {
    if (e.folder) std::filesystem::create_directories(path(e.name));
    else if (!std::filesystem::exists(path(e.name))) std::ofstream{path(e.name)};
  }
  for (const auto& e : entries) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {t - e.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(e.name).c_str(), times, 0), 0) << e.name;
  }
  tasks[0]();
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(path(e.name)), e.stays) << e.name;
}

TEST_F(FileOutputTest, DailyRotationAtTheNextLocalMidnight) {
  // With daily on by default, one wake-up is pending at once, at 22:00:00 UTC plus 100 ns.
  auto w = open({{"filename", path("d.log")}});
  // 00:00:00 local on the 29th plus 100 ns.
  EXPECT_EQ(w->pendingDailyWakeups(), std::vector<LogTime>{utc(2031, 11, 28, 22, 0, 0, 100)});
  ASSERT_FALSE(w->WriteMsg(now, "[I] on the 28th", LevelInformational));

  // One nanosecond short of the wake-up time: no test runs and the file stays in place.
  w->runDueDailyTests(utc(2031, 11, 28, 22, 0, 0, 99));
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"d.log"});

  // At 00:00:01 local the due test runs: the file opened on the 28th is rotated by the daily rule
  // alone, so it takes the unnumbered name, a new wake-up is set for the following midnight, and
  // one deletion task is queued.
  now = utc(2031, 11, 28, 22, 0, 1);
  w->runDueDailyTests(now);
  EXPECT_EQ(readFile(path("d.2031-11-28.log")), line(utc(2031, 11, 28, 8, 0, 0), "[I] on the 28th"));
  EXPECT_EQ(w->pendingDailyWakeups(), std::vector<LogTime>{utc(2031, 11, 29, 22, 0, 0, 100)});
  EXPECT_EQ(tasks.size(), 1u);

  // A message of a later local day rotates by itself, named by the day the file was opened;
  // that name being taken, the numbered ones follow.
  std::ofstream{path("d.2031-11-29.log")};
  // 01:00 local on the 30th. The active file was reopened at 00:00:01 local on the 29th, so the
  // rotated name uses the 29th.
  LogTime day30 = utc(2031, 11, 29, 23, 0, 0);
  ASSERT_FALSE(w->WriteMsg(day30, "[I] on the 30th", LevelInformational));
  EXPECT_TRUE(std::filesystem::exists(path("d.2031-11-29.001.log")));
  EXPECT_EQ(readFile(path("d.log")), line(day30, "[I] on the 30th"));
}

// The real environment starts a timer thread with the first wake-up; Destroy must clear the
// pending wake-ups, and a message written afterwards returns an error.
TEST_F(FileOutputTest, DailyTimerThreadStopsWithTheOutput) {
  fileLogEnv e = defaultFileLogEnv();
  auto w = std::make_unique<fileLogWriter>(e);
  ASSERT_FALSE(w->Init(ojson{{"filename", path("t.log")}}.dump()));
  EXPECT_EQ(w->pendingDailyWakeups().size(), 1u);
  w->Destroy();
  EXPECT_TRUE(w->pendingDailyWakeups().empty());
  EXPECT_TRUE(w->WriteMsg(std::chrono::system_clock::now(), "[I] after destroy", LevelInformational));
}

TEST_F(FileOutputTest, FailedReopenFailsTheWriteAndTheNextMessageRecovers) {
  // With maxlines 1 the second message rotates "one" away; the rename succeeds but the reopen
  // fails, so that write returns an error and no active file exists.
  auto w = open({{"filename", path("r.log")}, {"maxlines", 1}});
  ASSERT_FALSE(w->WriteMsg(now, "[I] one", LevelInformational));
  testutil::FdCapture err(2);
  failOpens = 1;  // the reopen after the rename
  error e = w->WriteMsg(now, "[I] two", LevelInformational);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "write " + path("r.log") + ": file already closed");
  EXPECT_FALSE(std::filesystem::exists(path("r.log")));

  // The next message tries to rotate again: the lstat of the absent file fails and is reported,
  // then its line lands in a newly opened r.log while "one" stays in 001.
  EXPECT_FALSE(w->WriteMsg(now, "[I] three", LevelInformational));
  EXPECT_EQ(readFile(path("r.log")), line(now, "[I] three"));
  EXPECT_EQ(readFile(path("r.2031-11-28.001.log")), line(now, "[I] one"));
  std::vector<std::string> lines = testutil::splitLines(err.release());
  ASSERT_EQ(lines.size(), 2u);
  std::string head = "FileLogWriter(\"" + path("r.log") + "\"): ";
  EXPECT_EQ(lines[0], head + "Rotate StartLogger: open " + path("r.log") + ": No space left on device");
  EXPECT_EQ(lines[1], head + "Rotate: lstat " + path("r.log") + ": No such file or directory");
}

TEST_F(FileOutputTest, LineCountingFailureFailsInit) {
  {
    std::ofstream(path("l.log")) << "a\nb\n";
  }
  // Two existing lines plus "third" make three, so "fourth" rotates first and starts a new file.
  auto counted = open({{"filename", path("l.log")}, {"maxlines", 3}});
  ASSERT_FALSE(counted->WriteMsg(now, "[I] third", LevelInformational));
  ASSERT_FALSE(counted->WriteMsg(now, "[I] fourth", LevelInformational));  // 3 lines: rotates first
  EXPECT_EQ(readFile(path("l.log")), line(now, "[I] fourth"));

  {
    std::ofstream(path("m.log")) << "a\n";
  }
  // The append open succeeds, the counting open fails.
  auto e2 = env();
  // Counts every open made through this environment, so only the second one gets EACCES.
  int calls = 0;
  e2.open = [&](const std::string& p, int flags, mode_t mode) {
    if (++calls == 2) {
      errno = EACCES;
      return -1;
    }
    return ::open(p.c_str(), flags, mode);
  };
  fileLogWriter failing(e2);
  error e = failing.Init(ojson{{"filename", path("m.log")}, {"maxlines", 5}}.dump());
  EXPECT_EQ(e.Error(), "open " + path("m.log") + ": Permission denied");
}

TEST_F(FileOutputTest, ConcurrentWritersNeverMixLines) {
  // Eight threads write 300 messages each against a 4096-byte limit. Each line is 56 to 97 bytes,
  // about 185 KB in all, so dozens of rotations happen while the threads race. Destroy runs before
  // the folder is read.
  auto w = open({{"filename", path("c.log")}, {"maxsize", 4096}, {"daily", false}});
  constexpr int kThreads = 8, kMessages = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int m = 0; m < kMessages; ++m) {
        std::string msg = "[I] t" + std::to_string(t) + " m" + std::to_string(m) + " " + std::string(20 + m % 40, 'x');
        EXPECT_FALSE(w->WriteMsg(now, msg, LevelInformational));
      }
    });
  }
  for (auto& th : threads) th.join();
  w->Destroy();

  // Every line must match the whole form and each thread/message pair must appear once, so no line
  // may be split, merged, lost or written twice across rotations.
  std::regex form(R"(2031-11-28T08:00:00\.000Z \[I\] t(\d) m(\d+) x+)");
  std::set<std::pair<int, int>> seen;
  size_t files = 0;
  for (const auto& name : listDir(dir.path())) {
    ++files;
    std::string text = readFile(path(name));
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    if (name != "c.log") {
      EXPECT_GE(text.size(), 4096u) << name;  // a rotated file holds at least the limit
    }
    for (const auto& l : testutil::splitLines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, form)) << l;
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << l;
    }
  }
  // 8 × 300 = 2400 distinct pairs.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages));
  EXPECT_GT(files, 10u);
}

}  // namespace
}  // namespace zelvane
