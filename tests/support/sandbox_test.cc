#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zelvane {
namespace {

TEST(ChildRunner, OutputStatusEnvironmentInputAndTimeout) {
  Isolation iso;
  iso.env = {"ZELVANE_PROBE=hello", "HOME"};
  iso.input = "from stdin";
  ChildResult r = runProgram(iso, {"/bin/sh", "-c", "echo \"$ZELVANE_PROBE${HOME:-unset}\"; cat; echo oops >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hellounset\nfrom stdin");
  EXPECT_EQ(r.err, "oops\n");

  ChildResult killed = runIsolated({}, [] {
    ::kill(::getpid(), SIGTERM);
    return 0;
  });
  EXPECT_EQ(killed.status, 128 + SIGTERM);

  Isolation slow;
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(runProgram(slow, {"/bin/sleep", "30"}).status, -1);

  ChildResult missing = runProgram({}, {"/nonexistent/program"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "exec /nonexistent/program: No such file or directory\n");
}

// The runner forks the test process, whose libraries start a thread before main, and the
// child runs on without exec. A program forking first thing in main (the earliest a test can)
// must leave its child free to allocate and start threads; a thread still starting at the fork
// hung the first child in most runs under the address sanitizer.
TEST(ChildRunner, ChildForkedAtTheStartOfMainDoesNotHang) {
  for (int i = 0; i < 10; i++) {
    ChildResult r = runProgram({}, {buildPath("tests/support/fork_at_start/fork_at_start")});
    ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.out << r.err;
  }
}

TEST(ChildRunner, SandboxedChildMakesFixedPathsOnlyInside) {
  // Fixed paths that build machines do not have: one below a missing top-level folder, one
  // below a folder the machine has (its other entries stay visible).
  const std::string top = "/zelvane-sandbox-probe/a", below = "/usr/zelvane-sandbox-probe/b";
  ASSERT_FALSE(fileExists("/zelvane-sandbox-probe") || fileExists("/usr/zelvane-sandbox-probe")) << "leftover";
  TempDir fixtures(buildPath("tmp"));
  writeFile(fixtures / "in", "fixture");
  Isolation iso;
  iso.sandbox = sim::MountSandboxOptions{};
  iso.sandbox->tmpfsDirs = {top, below};
  iso.sandbox->privateNetwork = false;
  ChildResult r = runIsolated(iso, [&] {
    if (readFile(fixtures / "in") != "fixture") return 10;
    writeFile(top + "/f", "x");
    writeFile(below + "/f", "y");
    if (!fileExists("/usr/bin/env")) return 11;
    writeFile(fixtures / "out", "written inside");
    return readFile(top + "/f") + readFile(below + "/f") == "xy" ? 0 : 12;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists("/zelvane-sandbox-probe"));
  EXPECT_FALSE(fileExists("/usr/zelvane-sandbox-probe"));
  EXPECT_EQ(readFile(fixtures / "out"), "written inside") << "the build folder is the machine's";
}

}  // namespace
}  // namespace zelvane
