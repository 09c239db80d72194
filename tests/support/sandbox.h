// Test support: run code or a program in a child process and collect what it printed.
//
// The program works on fixed system paths (the log root, the mount-point folder, folders under
// /tmp) and fixed ports, and the driver changes the process-wide logger. Tests therefore run
// it in a child; a child that touches fixed paths or ports first enters the mount sandbox of
// sim/mount/mount_sandbox.h (private mount and network namespaces, fresh tmpfs folders made
// only inside it), so the machine is never written.
//
// Not for use from a thread other than the test's own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/mount/mount_sandbox.h"

namespace zelvane {

struct Isolation {
  // When set, the child enters the mount sandbox with these options before anything else.
  // Its /tmp is then a fresh tmpfs: keep fixtures in a TempDir below the build folder.
  std::optional<sim::MountSandboxOptions> sandbox;
  // Environment changes for the child, in order: "NAME=value" sets, "NAME" alone unsets.
  std::vector<std::string> env;
  // Working folder of the child; empty keeps the test's.
  std::string cwd;
  // Standard input of the child; empty input reads as end of file at once.
  std::string input;
  // The child is killed after this long (a hung child fails the test rather than the run).
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when a signal ended it; -1 on time-out
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `body` in a forked child set up as `iso` says; its result is the exit status. Output
// written through stdio is flushed before the child ends. The child runs on without exec, so
// no other thread of the process may be busy (allocating, holding a lock) meanwhile.
ChildResult runIsolated(const Isolation& iso, const std::function<int()>& body);

// Runs the program `argv[0]` (a path) with `argv` in a child set up as `iso` says. Without a
// sandbox the child makes no call between fork and exec that could wait for a lock, so this
// may be used while other threads of the process (simulated servers) run.
ChildResult runProgram(const Isolation& iso, const std::vector<std::string>& argv);

// The process's environment with `changes` applied, as Isolation::env describes them.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// Pointers to the strings of `v`, ending with a null pointer, for exec. Valid while `v` is.
std::vector<char*> cStrings(std::vector<std::string>& v);

// The build folder (ZELVANE_BUILD_DIR, set by the test registration) joined with `rel`.
std::string buildPath(const std::string& rel);

// A temporary folder, removed with its content at destruction. By default below TMPDIR or
// /tmp; below `base` when given (e.g. buildPath("tmp"), which a sandboxed child still sees).
class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures. readFile returns "" for a missing file (see fileExists).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

}  // namespace zelvane
