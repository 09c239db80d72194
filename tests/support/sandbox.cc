/*
 * Runs a function or a program in a forked child with its standard streams on pipes, after
 * optional mount-sandbox entry, environment changes and a working-folder change, and collects what
 * it printed and how it ended. runChild is the shared path: it makes three pipes, forks, sets the
 * child up and runs the body there, then in the parent writes the input, polls both outputs until
 * they close or the deadline passes, kills a late child and reaps it. runProgram prepares exec's
 * arguments and environment in the parent, so the child only execs. The remaining helpers make
 * temporary folders and read, write and test files.
 */
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvane {

namespace {

// Reads errno, so call it right after the failing call, before anything else can change it.
std::string sysErr(const std::string& what) { return what + ": " + strerror(errno); }

// Forks; the child sets itself up, then runs `child` (which does not return on success).
ChildResult runChild(const Isolation& iso, const std::function<int()>& child) {
  // Index 0 is each pipe's read end and index 1 its write end; close-on-exec keeps the spare ends
  // from reaching an exec'd program, while dup2 gives the copies on 0, 1 and 2 no such flag.
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    return ChildResult{-1, "", sysErr("pipe")};
  }
  // Empties stdio buffers first, so text the parent buffered is not written a second time by the
  // child's own flush.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return ChildResult{-1, "", sysErr("fork")};
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Sandbox errors come first; the folder change is only tried when set-up so far has succeeded.
    std::string setupErr;
    if (iso.sandbox) {
      if (error e = sim::enterMountSandbox(*iso.sandbox)) setupErr = e.Error();
    }
    // Applied in order, so a later entry for the same name wins; "HOME" alone unsets HOME.
    for (const auto& kv : iso.env) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) ::unsetenv(kv.c_str());
      else ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    if (setupErr.empty() && !iso.cwd.empty() && ::chdir(iso.cwd.c_str()) != 0) setupErr = sysErr("chdir " + iso.cwd);
    // A set-up failure reaches the parent through the stderr pipe, so it ends up in r.err with
    // status 125.
    if (!setupErr.empty()) {
      setupErr = "sandbox: " + setupErr + "\n";
      (void)!::write(2, setupErr.data(), setupErr.size());
      ::_exit(125);
    }
    int status = child();
    // _exit skips stdio's own flushing at exit, hence the explicit flush.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // The input is small (a test fixture); written before the outputs are read.
  const char* p = iso.input.data();
  size_t left = iso.input.size();
  // With SIGPIPE ignored, writing to a child that has closed its input fails with EPIPE instead of
  // killing the test process; the setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  // Loops over partial writes; an error stops writing and the rest of the input is dropped.
  while (left > 0) {
    ssize_t n = ::write(in[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(in[1]);

  ChildResult r;
  // The deadline is counted from after the input is written.
  auto deadline = std::chrono::steady_clock::now() + iso.timeout;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  bool timedOut = false;
  int open = 2;
  while (open > 0) {
    // Truncated to whole milliseconds: with 0.4 ms left the count is 0 and the run counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means poll used up the remaining time; the next pass finds none left and sets
    // timedOut.
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // An entry whose descriptor is -1 is skipped here and ignored by poll.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // Entry 0 is standard output and entry 1 standard error.
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  // The descriptors still open on a time-out are closed below, and waitpid then reaps the killed
  // child.
  if (timedOut) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int ws = 0;
  // Retries a waitpid interrupted by a signal.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A time-out wins over how the child ended; otherwise a signal gives 128 plus its number, e.g.
  // SIGTERM (15) gives 143.
  if (timedOut) r.status = -1;
  else if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws)) r.status = 128 + WTERMSIG(ws);
  return r;
}

}  // namespace

ChildResult runIsolated(const Isolation& iso, const std::function<int()>& body) { return runChild(iso, body); }

ChildResult runProgram(const Isolation& iso, const std::vector<std::string>& argv) {
  // Without a sandbox the child only execs, with what is made here: a process with other
  // threads (a simulated server) may fork while one of them holds a lock of the allocator,
  // which a child that allocates would then wait for forever. The sandbox's set-up runs in the
  // child anyway and sets variables of its own, so there the child's environment is passed on.
  std::vector<std::string> args = argv, env;
  // Arguments and environment are made before the fork, because the child's lambda only uses these
  // by reference; args is a copy because cStrings needs writable strings.
  std::vector<char*> a = cStrings(args), e;
  // Clearing env keeps runChild from calling setenv in the child once the changes are already in
  // e.
  Isolation run = iso;
  if (!iso.sandbox) {
    env = environmentWith(iso.env);
    e = cStrings(env);
    run.env.clear();
  }
  // The message is built before the fork for the same reason.
  const std::string failed = "exec " + argv[0] + ": ";
  return runChild(run, [&] {
    ::execve(a[0], a.data(), iso.sandbox ? environ : e.data());
    // strerrordesc_np gives the untranslated description, e.g. "No such file or directory" as the
    // test expects.
    const char* why = strerrordesc_np(errno);
    (void)!::write(2, failed.data(), failed.size());
    (void)!::write(2, why, strlen(why));
    (void)!::write(2, "\n", 1);
    // 127 is the shell's status for a command that cannot be run.
    return 127;
  });
}

// Each change removes every entry of its name, then adds "NAME=value" back when it has an '='
// part: "A=" sets A to empty, while "A" leaves it unset.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : changes) {
    std::string name = kv.substr(0, kv.find('='));
    // rfind at position 0 is a starts-with test; the '=' keeps "HOME" from matching "HOMEDIR=...".
    std::erase_if(env, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    if (kv.size() > name.size()) env.push_back(kv);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  // execve needs the null pointer that ends each array.
  out.push_back(nullptr);
  return out;
}

std::string buildPath(const std::string& rel) {
  const char* dir = std::getenv("ZELVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

TempDir::TempDir(const std::string& base) {
  const char* env = std::getenv("TMPDIR");
  // base first, then a non-empty TMPDIR, then /tmp.
  std::string dir = !base.empty() ? base : (env && *env ? env : "/tmp");
  std::filesystem::create_directories(dir);
  std::string tmpl = dir + "/zelvane-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs this writable, null-ended copy.
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw, so the destructor ignores failures.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // When the file cannot be opened no characters are inserted, so the result is "".
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zelvane
