#include "backup/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace zelvane {
namespace {

Command sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}, "", ""}; }
Command shOut(const std::string& script) {
  Command c = sh(script);
  c.standardOutputOnly = true;
  return c;
}

TEST(RunCommand, CollectsOutputAndReportsExit) {
  struct Case {
    const char* name;
    Command cmd;
    std::string output;
    int exitStatus;
    std::string err;  // "" = success
  } cases[] = {
      {"both streams in order", sh("echo one; echo two >&2; echo three"), "one\ntwo\nthree\n", 0, ""},
      {"non-zero exit keeps output", sh("echo nope >&2; exit 3"), "nope\n", 3, "exit status 3"},
      {"arguments are not re-parsed", Command{"/bin/echo", {"a b", "$HOME", "'c'"}, "", ""}, "a b $HOME 'c'\n", 0, ""},
      {"stdin is empty", sh("cat; echo end"), "end\n", 0, ""},
      {"standard output alone when asked", shOut("echo one; echo two >&2; echo three"), "one\nthree\n", 0, ""},
      {"killed by a signal", sh("kill -9 $$"), "", -1, "signal: killed"},
      {"missing program", Command{"/nonexistent/prog", {}, "", ""}, "", -1,
       "exec /nonexistent/prog: No such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r;
    error e = runCommand(c.cmd, r);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(e ? e.Error() : "", c.err);
  }
}

// A child gets the search path, the locale and its one extra variable; nothing else of ours,
// the status service's token least of all.
TEST(RunCommand, ChildGetsOnlyTheEnvironmentItNeeds) {
  setenv("ZELVANE_TEST_VAR", "parent", 1);
  setenv("API_TOKEN", "tok-1", 1);
  setenv("LC_TIME", "C", 1);
  CommandResult r;
  Command c = sh("env");
  c.envName = "PASSWD";
  c.envValue = "s3cr,et";
  ASSERT_FALSE(runCommand(c, r));
  const std::string env = "\n" + r.output;
  const std::string path = "PATH=" + std::string(getenv("PATH"));
  for (const std::string& line : {std::string("PASSWD=s3cr,et"), std::string("LC_TIME=C"), path})
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line << " missing in\n" << r.output;
  for (const char* name : {"API_TOKEN=", "ZELVANE_TEST_VAR="})
    EXPECT_EQ(env.find(std::string("\n") + name), std::string::npos) << name << " reached the child";
  EXPECT_EQ(getenv("PASSWD"), nullptr);

  // A variable of ours of that name is replaced, not doubled.
  Command c2 = sh("printf %s \"$PATH\"; env | grep -c '^PATH='");
  c2.envName = "PATH";
  c2.envValue = "/bin";
  ASSERT_FALSE(runCommand(c2, r));
  EXPECT_EQ(r.output, "/bin1\n");
  EXPECT_NE(std::string(getenv("PATH")), "/bin") << "ours stays";
  for (const char* v : {"ZELVANE_TEST_VAR", "API_TOKEN", "LC_TIME"}) unsetenv(v);
}

TEST(RunCommand, ChildStartsWithSignalsUnblocked) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  CommandResult r;
  error e = runCommand(sh("kill -TERM $$; echo survived"), r);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(e ? e.Error() : "", "signal: terminated");
  EXPECT_EQ(r.output, "");
}

// True once the process is gone or a zombie: killed, whoever reaps it.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    if (!(stat >> pidField >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(RunCommand, TimeLimit) {
  using std::chrono::milliseconds;
  // A command that does not end is killed at its limit, with what it started.
  Command hung = sh("sleep 1000 & echo $!; wait");
  hung.timeout = milliseconds(200);
  CommandResult r;
  error e = runCommand(hung, r);
  EXPECT_EQ(e ? e.Error() : "", "timed out after 200ms");
  const pid_t left = std::atoi(r.output.c_str());
  ASSERT_GT(left, 0) << r.output;
  EXPECT_TRUE(ended(left)) << "the command's background process survived it";

  // One that closes its output and goes on is killed all the same.
  Command silent = sh("exec >&- 2>&-; sleep 1000");
  silent.timeout = milliseconds(200);
  e = runCommand(silent, r);
  EXPECT_EQ(e ? e.Error() : "", "timed out after 200ms");

  // A command that ends is done, even while a process it left behind holds its output open;
  // that process is not killed.
  Command daemon = sh("sleep 1000 & echo $!");
  daemon.timeout = milliseconds(30000);
  e = runCommand(daemon, r);
  EXPECT_EQ(e ? e.Error() : "", "");
  const pid_t daemonPid = std::atoi(r.output.c_str());
  ASSERT_GT(daemonPid, 0) << r.output;
  EXPECT_EQ(::kill(daemonPid, 0), 0) << "the process it left behind was killed";
  ::kill(daemonPid, SIGKILL);
}

}  // namespace
}  // namespace zelvane
