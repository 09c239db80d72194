#include "backup/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "backup/bounds.h"
#include "log/duration.h"
#include "log/format.h"
#include "log/text.h"

extern char** environ;

namespace zelvane {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether the variable `entry` ("NAME=value") of our environment reaches a child: the search
// path and the locale do; nothing else (the status service's API token among it) does.
bool passedOn(const char* entry) {
  for (const char* name : {"PATH=", "LANG=", "LANGUAGE="})
    if (strncmp(entry, name, strlen(name)) == 0) return true;
  return strncmp(entry, "LC_", 3) == 0;
}

// The child's environment: what of ours is passed on, with the extra variable added or
// replacing one of that name.
std::vector<std::string> childEnvironment(const Command& cmd) {
  std::vector<std::string> env;
  std::string prefix = cmd.envName + "=";
  for (char** e = environ; e && *e; ++e) {
    if (!passedOn(*e)) continue;
    if (!cmd.envName.empty() && strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  if (!cmd.envName.empty()) env.push_back(prefix + cmd.envValue);
  return env;
}

void wipe(std::string& s) {
  // Through a volatile pointer so the compiler keeps the stores.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

std::string signalText(int sig) {
  const char* name = strsignal(sig);
  std::string s = name ? name : Sprintf("%d", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Owns a spawn attribute and file-action set for the length of one spawn.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Appends what the child writes to `out`, at most kMaxCommandOutputBytes, until the child has
// ended and the pipe is closed or holds nothing more. False when `limit` passed first: a child
// that closed its output and hangs is waited for no longer than one that keeps writing.
bool collectOutput(pid_t pid, int fd, milliseconds limit, std::string& out) {
  const auto deadline = steady_clock::now() + limit;
  // Without a process descriptor (an old kernel) the end of the output is the only sign.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;    // the child has ended: only what the pipe already holds is read
  bool pipeOpen = true;  // the last writer has not closed the pipe yet
  bool inTime = true;
  char buf[4096];
  while (pipeOpen || (!ended && pidfd >= 0)) {
    int wait = 0;
    if (!ended) {
      const int64_t left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) {
        inTime = false;
        break;
      }
      wait = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    // poll skips an fd of -1
    pollfd p[2] = {{pipeOpen ? fd : -1, POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
    const int n = poll(p, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !ended) continue;  // the deadline, seen above
    if (n <= 0) break;
    if (p[0].revents != 0) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // What goes past the bound is read and dropped: the command must not wait on a full pipe.
      if (got > 0) out.append(buf, std::min(static_cast<size_t>(got), kMaxCommandOutputBytes - out.size()));
      else pipeOpen = false;  // end of output, or a pipe that cannot be read
    } else {
      ended = true;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return inTime;
}

// Waits a little for a killed child so that it leaves no zombie; one stuck in the kernel (a
// dead NFS server) is left to be reaped by whoever inherits it.
void reap(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    usleep(50 * 1000);
  }
}

}  // namespace

error runCommand(const Command& cmd, CommandResult& result) {
  result = CommandResult{};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return pathError("exec", cmd.path, errno);

  SpawnSetup s;
  // dup2 clears close-on-exec on the copies, so only fds 1 and 2 reach the child.
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
  if (cmd.standardOutputOnly) posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argStore;
  argStore.reserve(cmd.args.size() + 1);
  argStore.push_back(cmd.path);
  for (const auto& a : cmd.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore = childEnvironment(cmd);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (!cmd.envName.empty()) wipe(envStore.back());
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return pathError("exec", cmd.path, rc);
  }

  const bool timedOut = !collectOutput(pid, fds[0], cmd.timeout, result.output);
  close(fds[0]);
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return Errorf("timed out after %v", durationText(cmd.timeout));
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return pathError("wait", cmd.path, errno);
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus == 0) return nullptr;
    return Errorf("exit status %d", result.exitStatus);
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %v", signalText(WTERMSIG(status)));
  return Errorf("wait %v: unexpected status %d", cmd.path, status);
}

}  // namespace zelvane
