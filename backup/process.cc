#include "backup/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "log/format.h"
#include "log/text.h"

extern char** environ;

namespace zelvane {
namespace {

// The child's environment: ours, with the extra variable added or replacing one of that name.
std::vector<std::string> childEnvironment(const Command& cmd) {
  std::vector<std::string> env;
  std::string prefix = cmd.envName + "=";
  for (char** e = environ; e && *e; ++e) {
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
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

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
