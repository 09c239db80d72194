/*
 * Exercises the start and stop of the disk library against the simulated library, driven by
 * environment variables and checked through captured log lines. Each test clears the shared
 * LogCapture and then looks for the exact lines a step wrote. SimLibrary prepares a library home
 * and the environment Initialize reads; a test may change that environment before calling
 * sim.Start(). Together the tests cover the guard before start and after stop, a repeated start,
 * how VDDK_HOME and VDDK_CONFIG_FILE are read and reported, each way a start fails, and how
 * library error numbers become codes and texts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;
using testing::SimLibrary;
using testing::TempDir;

TEST(Initialize, GuardFailsBeforeStartAndAfterShutdown) {
  LogCapture& log = LogCapture::Get();
  log.Clear();
  // No start has happened yet, so the guard refuses the connection: no object comes back and the
  // refusal is logged as an error line.
  auto [conn, err] = NewHostedConn(nullptr);
  EXPECT_EQ(conn, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-50000");
  EXPECT_EQ(err.Desc(), "VDDK is not initialized.");
  EXPECT_TRUE(log.Has("[E] VDDK is not initialized.")) << log.Dump();

  SimLibrary sim;
  ASSERT_FALSE(sim.Start());
  // After a successful start, Shutdown logs its success line and the guard falls back to
  // evddk-50000, the same answer as before any start.
  Shutdown();
  EXPECT_TRUE(log.Has("[I] VDDK was uninitialized successfully."));
  auto [conn2, err2] = NewHostedConn(nullptr);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Code(), "evddk-50000");
  // And it starts again after a shutdown.
  ASSERT_FALSE(sim.Start());
  // A second start after a stop has to give a working library again, so a connection is made this
  // time.
  auto [conn3, err3] = NewHostedConn(nullptr);
  EXPECT_FALSE(err3);
  EXPECT_NE(conn3, nullptr);
}

TEST(Initialize, SecondCallDoesNothingAndLogsNothing) {
  SimLibrary sim;
  LogCapture& log = LogCapture::Get();
  log.Clear();
  ASSERT_FALSE(sim.Start()) << log.Dump();
  EXPECT_TRUE(log.Has("[I] Start to initialize VDDK ..."));
  EXPECT_TRUE(log.Has("[I] VDDK(" + sim.home() + ") was initialized successfully."));
  log.Clear();
  // The library is already started, so Start returns empty without writing a single line, not even
  // the start-up line.
  EXPECT_FALSE(sim.Start());
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

TEST(Initialize, TrailingSlashesAreRemovedInTheLogAndInTheCall) {
  SimLibrary sim;
  ::setenv("VDDK_HOME", (sim.home() + "///").c_str(), 1);
  LogCapture& log = LogCapture::Get();
  log.Clear();
  ASSERT_FALSE(sim.Start()) << log.Dump();
  // The reported VDDK_HOME has its three trailing slashes removed, and the library's own line
  // below confirms that it received the same trimmed directory.
  EXPECT_TRUE(log.Has("[I] VDDK_HOME=" + sim.home() + ", VDDK_CONFIG_FILE=" + sim.configFile() + "."))
      << log.Dump();
  // What the library itself says it was given.
  EXPECT_TRUE(log.Has("<VDDK> VixDiskLib: version 5.5, library directory " + sim.home() + ", configuration file " +
                      sim.configFile()))
      << log.Dump();
}

TEST(Initialize, NoConfigurationFileWhenUnset) {
  SimLibrary sim;
  ::unsetenv("VDDK_CONFIG_FILE");
  LogCapture& log = LogCapture::Get();
  log.Clear();
  ASSERT_FALSE(sim.Start()) << log.Dump();
  // With the variable unset, the log shows an empty value and the library reports that it has no
  // configuration file.
  EXPECT_TRUE(log.Has("VDDK_CONFIG_FILE=."));
  EXPECT_TRUE(log.Has("configuration file (none)")) << log.Dump();
}

TEST(Initialize, Failures) {
  TempDir notALibrary;
  // A shared object that is not the disk library: it loads, but lacks the functions.
  std::filesystem::create_directories(notALibrary / "lib64");
  // libm loads as a shared object, so the failure comes from resolving functions, and the error
  // names the function it could not find.
  std::filesystem::create_symlink("/lib/x86_64-linux-gnu/libm.so.6", notALibrary / "lib64/libvixDiskLib.so.7");
  struct Case {
    const char* name;
    std::string home;  // empty: the test library's home
    std::string simLines;
    std::string code;
    std::string descPart;
    std::string logPart;
  } cases[] = {
      {"only slashes", "///", "", "evddk-1", "/lib64/libvixDiskLib.so.7", "VDDK_HOME=, VDDK_CONFIG_FILE="},
      {"no such folder", "/nonexistent-zelvane", "", "evddk-1", "could not be loaded", "[E] VDDK library"},
      {"missing function", notALibrary.path(), "", "evddk-1", "has no function VixDiskLib_InitEx",
       "has no function VixDiskLib_InitEx"},
      {"library refuses to start", "", "sim.noSuchKey = 1", "evddk-31002", "VDDK could not be initialized.",
       "[E] VDDK could not be initialized. Vix Error Code:31002."},
  };
  // For "only slashes", "///" is trimmed to an empty home, so the path looked for becomes
  // "/lib64/libvixDiskLib.so.7" and the log shows "VDDK_HOME=". For the refusing case, the sim
  // line makes the simulated library's start fail with 31002.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimLibrary sim(c.simLines);
    // An empty home leaves in place the home the SimLibrary set.
    if (!c.home.empty()) ::setenv("VDDK_HOME", c.home.c_str(), 1);
    LogCapture& log = LogCapture::Get();
    log.Clear();
    Err err = sim.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_NE(err.Desc().find(c.descPart), std::string::npos) << err.Desc();
    EXPECT_TRUE(log.Has(c.logPart)) << log.Dump();
    // Every failed start leaves the library unstarted, so the guard still answers evddk-50000.
    EXPECT_EQ(checkVDDKState().Code(), "evddk-50000");
  }
}

TEST(Initialize, NoHomeAndNoDefaultFolder) {
  // Any existing default directory would be used in place of VDDK_HOME, so the test can only run
  // on a machine that has none of them.
  for (const char* d : {"/opt/QOR/vmware-vix-disklib", "/opt/vmware-vix-disklib", "/usr/lib/vmware-vix-disklib"}) {
    struct stat st;
    if (::stat(d, &st) == 0) GTEST_SKIP() << d << " exists on this machine";
  }
  SimLibrary sim;
  ::unsetenv("VDDK_HOME");
  LogCapture& log = LogCapture::Get();
  log.Clear();
  Err err = sim.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-1");
  EXPECT_EQ(err.Desc(), "VDDK_HOME is not set.");
  EXPECT_TRUE(log.Has("[E] VDDK_HOME is not set."));
  EXPECT_FALSE(log.Has("VDDK_HOME=")) << "the library must not be looked for";
}

TEST(NewErrVDDK, CodesComeFromTheLow16BitsAndTextsFromTheLibrary) {
  // Without a started library there are no texts.
  Err early = NewErrVDDK(16063);
  EXPECT_EQ(early.Code(), "evddk-16063");
  EXPECT_EQ(early.Desc(), "Unknown VDDK error.");

  SimLibrary sim;
  ASSERT_FALSE(sim.Start());
  // Zero means success for both forms and gives no error.
  EXPECT_TRUE(NewErrVDDK(0).ok());
  EXPECT_TRUE(NewErrVDDKEx(0, "anything").ok());
  struct Case {
    uint64_t number;
    std::string code;
    std::string desc;
  } cases[] = {
      {16063, "evddk-16063", "The file is not a valid virtual disk"},
      {(uint64_t{1} << 32) | 16063, "evddk-16063", "The file is not a valid virtual disk (Operation not permitted)"},
      {uint64_t{1} << 16, "evddk-0", "Unknown VDDK error."},
      {777, "evddk-777", "Unknown VDDK error."},
      {50001, "evddk-50001", "Unknown VDDK error."},
  };
  // The code comes from the low 16 bits. (1<<32)|16063 gives evddk-16063 with a suffix taken from
  // the upper part. 1<<16 has zero low bits, so it gives "evddk-0" but is still an error. Numbers
  // the library does not know get the generic text.
  for (const auto& c : cases) {
    Err e = NewErrVDDK(c.number);
    ASSERT_TRUE(e) << c.number;
    EXPECT_EQ(e.Code(), c.code) << c.number;
    EXPECT_EQ(e.Desc(), c.desc) << c.number;
  }
  // 0x7fff0018 keeps its low bits 0x0018, which is 24, and the given text replaces the library's.
  EXPECT_EQ(NewErrVDDKEx(0x7fff0018, "short").Error(), "short (evddk-24)");
}

}  // namespace
}  // namespace zelvane::vddk
