// The one way the engine runs system programs (mount, umount, mountpoint, hostid, touch,
// dmidecode).
//
// A program runs from its absolute path with an argument list, never through a shell, so no
// argument is ever re-parsed. Its standard output and standard error go into one pipe and
// come back together, in the order written, unless the command asks for its standard output
// alone; standard input is /dev/null. Of this process's environment a program gets only the
// search path (PATH) and the locale (LANG, LANGUAGE, LC_*): the secrets it holds (the status
// service's API_TOKEN) reach no system program. One environment variable may be added for that
// command alone: this is how a secret reaches a program (mount.cifs reads the share password
// from PASSWD) without standing on its command line.
// The child starts with no blocked signals and the default handling of SIGINT, SIGTERM and
// SIGPIPE, whatever the calling thread had, in a process group of its own.
//
// Every command has a time limit: a mount of a server that does not answer, or a umount or
// mountpoint on a volume whose server went away, would otherwise hold the job for ever. When
// the limit passes, the command's whole process group is killed. A program that ends and
// leaves a process of its own behind (a daemon it started) is done when it ends, even while
// that process keeps the output pipe open.
//
// Thread-safe: any thread may run commands at any time; each call has its own pipe, opened
// close-on-exec, so concurrent commands never hold each other's output open.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "err/err.h"
#include "log/text.h"  // trimSpace, the form in which command output is shown and used

namespace zelvane {

// Long enough for a mount that retries an unreachable server for its default two minutes, and
// as long as a disk open may wait.
inline constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::minutes(10);

struct Command {
  std::string path;               // absolute path of the program
  std::vector<std::string> args;  // the arguments after the program's name
  // One variable added to the environment the program gets, for this command alone. Empty
  // name: none. The value may be a secret; it is never logged, and the copy
  // made for the child is wiped once the child has started.
  std::string envName;
  std::string envValue;
  // Collect standard output alone; standard error then goes to /dev/null.
  bool standardOutputOnly = false;
  std::chrono::milliseconds timeout = kCommandTimeout;
};

struct CommandResult {
  // Standard output and standard error together, or standard output alone: the first
  // kMaxCommandOutputBytes (backup/bounds.h) of it.
  std::string output;
  int exitStatus = -1;  // the exit code; -1 when the program did not start or a signal ended it
};

// Runs the command and waits for it to end. The error is empty when it exited with status 0;
// otherwise it reads "exit status N", "signal: N" (ended by signal N), "timed out after D"
// (killed at its time limit), or "exec PATH: REASON" when the program could not be started.
// `result` holds whatever output was collected in every case.
error runCommand(const Command& cmd, CommandResult& result);

}  // namespace zelvane
