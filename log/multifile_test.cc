#include <gtest/gtest.h>

#include "log/outputs.h"
#include "log/test_util.h"

namespace zelvane {
namespace {

using testutil::listDir;
using testutil::readFile;
using testutil::line;
using testutil::utc;

class MultiFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  testutil::ZoneGuard zone{"EET-2"};
  LogTime now = utc(2031, 11, 28, 8, 0, 0);
  std::vector<std::function<void()>> tasks;

  std::unique_ptr<LogAdapter> open(ojson settings) {
    fileLogEnv env = defaultFileLogEnv();
    env.now = [this] { return now; };
    env.startTask = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    env.dailyTimer = false;
    auto out = newMultiFileWriter(env);
    error e = out->Init(settings.dump());
    EXPECT_FALSE(e) << e.Error();
    return out;
  }
  std::string path(const std::string& name) { return dir / name; }
  void writeEveryLevel(LogAdapter& out) {
    for (int level = 0; level < 8; ++level) EXPECT_FALSE(out.WriteMsg(now, std::string(levelPrefix[level]) + "m", level));
  }
};


TEST_F(MultiFileTest, ChosenLevelsGetAFileOfTheirOwn) {
  auto out = open({{"filename", path("db.log")}, {"separate", {"error", "debug", "Warning", "bogus"}}});
  writeEveryLevel(*out);
  out->Flush();
  out->Destroy();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"db.debug.log", "db.error.log", "db.log"}));
  std::string all;
  for (int level = 0; level < 8; ++level) all += line(now, std::string(levelPrefix[level]) + "m");
  EXPECT_EQ(readFile(path("db.log")), all);
  EXPECT_EQ(readFile(path("db.error.log")), line(now, "[E] m"));
  EXPECT_EQ(readFile(path("db.debug.log")), line(now, "[D] m"));
}

TEST_F(MultiFileTest, LevelFilesRotateAndAreCleanedLikeTheFullLog) {
  // The full log's own level keeps debug lines out of it; the debug file has its own level.
  auto out = open({{"filename", path("db.log")}, {"MaxLines", 1}, {"Level", 4}, {"separate", {"error", "debug"}}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(out->WriteMsg(now, "[E] e" + std::to_string(i), LevelError));
    EXPECT_FALSE(out->WriteMsg(now, "[D] d" + std::to_string(i), LevelDebug));
  }
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"db.2031-11-28.001.log", "db.2031-11-28.002.log", "db.debug.2031-11-28.001.log",
                                      "db.debug.2031-11-28.002.log", "db.debug.log", "db.error.2031-11-28.001.log",
                                      "db.error.2031-11-28.002.log", "db.error.log", "db.log"}));
  EXPECT_EQ(readFile(path("db.log")), line(now, "[E] e2"));
  EXPECT_EQ(readFile(path("db.debug.2031-11-28.002.log")), line(now, "[D] d1"));
  EXPECT_EQ(tasks.size(), 6u);

  // Each file output cleans up after its own name: the debug file's task (the last rotation)
  // takes the old debug files, the full log's (the first) everything starting with "db".
  struct timespec old[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(now) - 8 * 86400, 0}};
  for (const auto& name : listDir(dir.path())) utimensat(AT_FDCWD, path(name).c_str(), old, 0);
  tasks.back()();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"db.2031-11-28.001.log", "db.2031-11-28.002.log",
                                                            "db.error.2031-11-28.001.log", "db.error.2031-11-28.002.log",
                                                            "db.error.log", "db.log"}));
  tasks.front()();
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST_F(MultiFileTest, FailuresOfInitAndOfLevelFiles) {
  auto out = newMultiFileWriter();
  EXPECT_EQ(out->Init(R"({"separate": ["error"]})").Error(), "jsonconfig must have filename");

  // A level file that cannot be opened is left out; the full log still works and nothing fails.
  std::filesystem::create_directory(path("db.error.log"));
  auto partial = open({{"filename", path("db.log")}, {"separate", {"error", "info"}}});
  EXPECT_FALSE(partial->WriteMsg(now, "[E] e", LevelError));
  EXPECT_FALSE(partial->WriteMsg(now, "[I] i", LevelInformational));
  EXPECT_EQ(readFile(path("db.info.log")), line(now, "[I] i"));
  EXPECT_EQ(readFile(path("db.log")), line(now, "[E] e") + line(now, "[I] i"));

  // A "separate" of the wrong type is ignored, and write failures are never reported.
  auto plain = open({{"filename", path("p.log")}, {"separate", "error"}});
  plain->Destroy();
  EXPECT_FALSE(plain->WriteMsg(now, "[E] after destroy", LevelError));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"db.error.log", "db.info.log", "db.log", "p.log"}));
}

}  // namespace
}  // namespace zelvane
