#include "sim/mount/mount_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/format.h"

#ifndef ZELVANE_SIM_MOUNT_DIR
#error "ZELVANE_SIM_MOUNT_DIR must name the folder of the mount helper"
#endif

namespace zelvane::sim {
namespace {

// The sandbox's root is built here, on a tmpfs that hides the machine's /tmp from this
// namespace only.
constexpr const char* kBuildRoot = "/tmp/zelvane-sandbox-root";

error sysErr(const std::string& what) { return Errorf("%v: %v", what, strerror(errno)); }

error mkdirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return sysErr("mkdir " + cur);
  }
  return nullptr;
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Covers the folder `dir` with a tmpfs that shows the same entries, each bound back in from a
// descriptor taken before the cover went on. Folders made below it afterwards land in the
// tmpfs, not in the machine's folder that the sandbox root binds.
error coverWithReplica(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sysErr("open " + dir);
  struct entry {
    std::string name;
    mode_t mode;
    int fd;
    std::string link;
  };
  std::vector<entry> entries;
  DIR* d = fdopendir(dup(dfd));
  while (d != nullptr) {
    dirent* ent = readdir(d);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry e{name, st.st_mode, -1, ""};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlinkat(dfd, name.c_str(), target, sizeof target);
      if (n < 0) continue;
      e.link.assign(target, static_cast<size_t>(n));
    } else if ((e.fd = openat(dfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      continue;
    }
    entries.push_back(std::move(e));
  }
  if (d != nullptr) closedir(d);
  close(dfd);
  error result;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) result = sysErr("mount tmpfs on " + dir);
  for (const auto& e : entries) {
    if (result) break;
    std::string dst = dir + "/" + e.name;
    if (S_ISLNK(e.mode)) {
      if (symlink(e.link.c_str(), dst.c_str()) != 0) result = sysErr("symlink " + dst);
      continue;
    }
    if (S_ISDIR(e.mode)) {
      if (mkdir(dst.c_str(), 0755) != 0) result = sysErr("mkdir " + dst);
    } else {
      int fd = open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) result = sysErr("create " + dst);
      else close(fd);
    }
    std::string src = "/proc/self/fd/" + std::to_string(e.fd);
    if (!result && mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      result = sysErr("bind " + dst);
  }
  for (const auto& e : entries)
    if (e.fd >= 0) close(e.fd);
  return result;
}

error mountTmpfs(const std::string& dir) {
  if (!isDir(dir)) {
    // Missing folders are made inside the sandbox only. Directly below the sandbox's root
    // (a tmpfs once chrooted) that is safe as it stands; a folder below a bound machine
    // folder (/opt/QOR/etc below /opt) needs that folder covered first.
    std::string ancestor = parentOf(dir);
    while (!isDir(ancestor)) ancestor = parentOf(ancestor);
    if (ancestor != "/") {
      if (error e = coverWithReplica(ancestor)) return e;
    }
  }
  if (error e = mkdirs(dir)) return e;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return sysErr("mount tmpfs on " + dir);
  return nullptr;
}

// Top folders of the machine's /tmp that stay visible inside the sandbox: a checkout and its
// build folder may live below /tmp (CI clones anywhere), and the tests, the helper and the
// programs under test are run from there. Each is held open from before /tmp is covered and
// bound back in after every fresh tmpfs on /tmp.
struct keptDir {
  std::string path;
  int fd;
};
std::vector<keptDir>& keptDirs() {
  static std::vector<keptDir> dirs;
  return dirs;
}

void collectKeptDirs(const std::string& cwd) {
  std::vector<std::string> wanted = {ZELVANE_SIM_MOUNT_DIR, cwd};
  for (const char* name : {"ZELVANE_SOURCE_DIR", "ZELVANE_BUILD_DIR"})
    if (const char* v = getenv(name)) wanted.push_back(v);
  for (const auto& p : wanted) {
    char real[PATH_MAX];
    if (!realpath(p.c_str(), real)) continue;
    std::string r = real;
    if (r.rfind("/tmp/", 0) != 0) continue;
    std::string top = r.substr(0, r.find('/', 5));
    bool known = false;
    for (const auto& k : keptDirs()) known = known || k.path == top;
    if (known) continue;
    int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) keptDirs().push_back({top, fd});
  }
}

error bindKeptDirs() {
  for (const auto& k : keptDirs()) {
    if (error e = mkdirs(k.path)) return e;
    std::string src = "/proc/self/fd/" + std::to_string(k.fd);
    if (mount(src.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return sysErr("bind " + k.path);
  }
  return nullptr;
}

// A fresh tmpfs on `dir`; on /tmp the kept folders come back in.
error mountFreshTmpfs(const std::string& dir) {
  if (error e = mountTmpfs(dir)) return e;
  return dir == "/tmp" ? bindKeptDirs() : nullptr;
}

error bindOver(const std::string& src, const std::string& dst) {
  if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) return sysErr("bind " + src + " over " + dst);
  return nullptr;
}

error writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  if (!f) return Errorf("cannot write %v", path);
  return nullptr;
}

// Runs a tool of the machine (ip) and waits for it. The child only execs, with what is made
// here: another thread of the process may hold a lock of the allocator at the fork.
error runTool(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> paths;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) paths.push_back(dir + argv[0]);
  pid_t pid = fork();
  if (pid < 0) return sysErr("fork");
  if (pid == 0) {
    for (const auto& p : paths) execv(p.c_str(), a.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& s : argv) line += (line.empty() ? "" : " ") + s;
    return Errorf("%v failed (status %d)", line, status);
  }
  return nullptr;
}

// Rebuilds the machine's top level under kBuildRoot from binds, so that tmpfs folders and
// bound-over files can be placed anywhere without creating anything on the machine.
error buildRoot() {
  if (error e = mountTmpfs(kBuildRoot)) return e;
  DIR* d = opendir("/");
  if (!d) return sysErr("opendir /");
  error result;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == ".." || name == "tmp") continue;
    std::string src = "/" + name, dst = std::string(kBuildRoot) + "/" + name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = 0;
      if (symlink(target, dst.c_str()) != 0) result = sysErr("symlink " + dst);
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdir(dst.c_str(), 0755) != 0) result = sysErr("mkdir " + dst);
      else if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) result = sysErr("rbind " + src);
    } else if (S_ISREG(st.st_mode)) {
      int fd = open(dst.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) close(fd);
      if (error e = bindOver(src, dst)) result = e;
    }
    if (result) break;
  }
  closedir(d);
  if (result) return result;
  return mkdirs(std::string(kBuildRoot) + "/tmp");
}

error setUpNetwork(const MountSandboxOptions& o) {
  if (error e = runTool({"ip", "link", "set", "lo", "up"})) return e;
  if (o.localAddress.empty()) return nullptr;
  if (error e = runTool({"ip", "link", "add", "zvsb0", "type", "veth", "peer", "name", "zvsb1"})) return e;
  if (error e = runTool({"ip", "addr", "add", o.localAddress, "dev", "zvsb0"})) return e;
  if (error e = runTool({"ip", "link", "set", "zvsb1", "up"})) return e;
  return runTool({"ip", "link", "set", "zvsb0", "up"});
}

error enter(const MountSandboxOptions& o) {
  if (geteuid() != 0) return Errorf("the mount sandbox needs root");
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return sysErr("getcwd");
  int flags = CLONE_NEWNS | (o.privateNetwork ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) return sysErr("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sysErr("make / private");
  collectKeptDirs(cwd);
  if (error e = mountTmpfs("/tmp")) return e;
  if (error e = buildRoot()) return e;
  if (chroot(kBuildRoot) != 0) return sysErr("chroot");
  if (error e = bindKeptDirs()) return e;
  if (chdir(cwd) != 0 && chdir("/") != 0) return sysErr("chdir");

  for (const auto& dir : o.tmpfsDirs)
    if (error e = mountFreshTmpfs(dir)) return e;
  if (error e = mountTmpfs(kSimMountRoot)) return e;

  const std::string helper = std::string(ZELVANE_SIM_MOUNT_DIR) + "/mount-helper";
  for (const char* target : {"/sbin/mount.nfs", "/sbin/mount.cifs"}) {
    if (access(target, F_OK) != 0) return sysErr(std::string(target) + " (install nfs-common and cifs-utils)");
    if (error e = bindOver(helper, target)) return e;
  }
  if (!o.dmidecodeScript.empty()) {
    if (error e = bindOver(o.dmidecodeScript, "/usr/sbin/dmidecode")) return e;
  }

  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  for (const auto& [name, addr] : o.hosts) hosts += addr + "\t" + name + "\n";
  const std::string hostsFile = std::string(kSimMountRoot) + "/.hosts";
  if (error e = writeFile(hostsFile, hosts)) return e;
  if (error e = bindOver(hostsFile, "/etc/hosts")) return e;
  unlink(hostsFile.c_str());  // the bind keeps the contents
  setenv("SIM_MOUNT_ROOT", kSimMountRoot, 1);
  if (o.privateNetwork) {
    if (error e = setUpNetwork(o)) return e;
  }
  return nullptr;
}

std::string controlPath(const std::string& source, const char* what) {
  std::string key = source;
  for (char& c : key)
    if (c == '/' || c == ':') c = '_';
  return std::string(kSimMountRoot) + "/control/" + key + what;
}

}  // namespace

error enterMountSandbox(const MountSandboxOptions& opts) {
  static std::once_flag once;
  static error result;
  std::call_once(once, [&] { result = enter(opts); });
  return result;
}

std::string addSimShare(const std::string& host, const std::string& path) {
  std::string dir = std::string(kSimMountRoot) + "/exports/" + host + (path.empty() || path[0] != '/' ? "/" : "") + path;
  mkdirs(dir);
  return dir;
}

void addSimSmbUser(const std::string& user, const std::string& password) {
  mkdirs(std::string(kSimMountRoot) + "/smb-users");
  writeFile(std::string(kSimMountRoot) + "/smb-users/" + user, password);
}

void failSimMounts(const std::string& source, int count) {
  mkdirs(std::string(kSimMountRoot) + "/control");
  writeFile(controlPath(source, ".fail"), count < 0 ? "always\n" : Sprintf("%d\n", count));
}

void failSimMountsAfterMounting(const std::string& source) {
  mkdirs(std::string(kSimMountRoot) + "/control");
  writeFile(controlPath(source, ".mount-then-fail"), "");
}

void holdSimMounts(const std::string& source, bool hold) {
  mkdirs(std::string(kSimMountRoot) + "/control");
  if (hold) {
    writeFile(controlPath(source, ".hold"), "");
  } else {
    unlink(controlPath(source, ".hold").c_str());
  }
}

int mountsOn(const std::string& dir) {
  // Fields of a line: id, parent id, major:minor, root, mount point, ...
  std::ifstream f("/proc/self/mountinfo");
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string id, parent, dev, root, point;
    if (in >> id >> parent >> dev >> root >> point && point == dir) ++n;
  }
  return n;
}

int flockWaiters(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // A lock's file is "major:minor:inode", the device numbers in (at least two) hex digits; a
  // task waiting for a lock has its line marked "->".
  const std::string file = Sprintf("%02x:%02x:%d", major(st.st_dev), minor(st.st_dev), static_cast<uint64_t>(st.st_ino));
  std::ifstream f("/proc/locks");
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string number, arrow, kind, field;
    if (!(in >> number >> arrow) || arrow != "->" || !(in >> kind) || kind != "FLOCK") continue;
    // Then the kind of access, read or write, the task's process id, and the file.
    for (int i = 0; i < 4 && in >> field; ++i) {
    }
    if (field == file) ++n;
  }
  return n;
}

bool waitForRunsAtMount(const std::string& lockFile, int runs) {
  for (int i = 0; i < 12000; ++i) {
    std::string calls = simMountCalls();
    if (std::count(calls.begin(), calls.end(), '\n') + flockWaiters(lockFile) == runs) return true;
    usleep(5000);
  }
  return false;
}

std::string simMountCalls() {
  std::ifstream f(std::string(kSimMountRoot) + "/calls.log", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void resetMountSandbox(const MountSandboxOptions& opts) {
  // A lazy detach of each tmpfs takes every mount below it along.
  std::vector<std::string> dirs = opts.tmpfsDirs;
  dirs.push_back(kSimMountRoot);
  for (const auto& dir : dirs) {
    umount2(dir.c_str(), MNT_DETACH);
    mountFreshTmpfs(dir);
  }
}

}  // namespace zelvane::sim
