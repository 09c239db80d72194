#include "backup/volume_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "backup/fsutil.h"
#include "backup/paths.h"
#include "log/format.h"

namespace zelvane {
namespace {

// A descriptor closed when the holder goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;  // a close never hides the failure being reported
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

error failure(const char* op, const std::string& path, int errnum, const std::string& reason) {
  error e = Errorf("%s %s: %s", op, printablePath(path), reason);
  errno = errnum;
  return e;
}

error failure(const char* op, const std::string& path, int errnum) {
  switch (errnum) {
    case EXDEV:
      return failure(op, path, errnum, "leads out of its volume");
    case ELOOP:
      return failure(op, path, errnum, "symbolic link refused");
    default:
      return failure(op, path, errnum, strerror(errnum));
  }
}

// openat2 with `resolve`. The kernel asks to try again when a rename raced the lookup.
int openResolving(int dirfd, const std::string& path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt == 100) return -1;
  }
}

// openat2 beneath `dirfd`: no "..", absolute link or climbing link leaves it, and no link of
// /proc's kind is followed.
int openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  return openResolving(dirfd, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

// The root's descriptor and p's path below it; on failure the error names p and `op`.
error start(const VolumePath& p, const char* op, Fd& root, std::string& rel) {
  if (hasControlChar(p.root) || hasControlChar(p.path))
    return failure(op, p.path, EINVAL, "holds a control character");
  if (!relativeToRoot(p, rel)) return failure(op, p.path, EXDEV);
  // The root itself is reached without following any link: a volume of this machine is used in
  // place, and a link planted in it and named by the job's share path would make any folder of
  // the machine the "volume".
  root.reset(openResolving(AT_FDCWD, cleanPath(p.root), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS));
  if (root.get() < 0) return failure(op, p.path, errno);
  return nullptr;
}

// The folder and the last element of a path below the root ("." and the path alone when it
// has no slash).
void splitLast(const std::string& rel, std::string& dir, std::string& leaf) {
  size_t slash = rel.rfind('/');
  dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Removes the entry `name` of the folder `dirfd` and, for a folder, everything below it, each
// entry reached relative to its folder's descriptor without following a link.
int removeTree(int dirfd, const std::string& name, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (depth > 64) {
    errno = ELOOP;
    return -1;
  }
  Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) return -1;
  DIR* d = ::fdopendir(::dup(sub.get()));
  if (!d) return -1;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names)
    if (removeTree(sub.get(), n, depth + 1) != 0) return -1;
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool hasControlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string printablePath(const std::string& s) { return hasControlChar(s) ? Sprintf("%q", s) : s; }

bool relativeToRoot(const VolumePath& p, std::string& rel) {
  if (p.root.empty() || hasControlChar(p.root) || hasControlChar(p.path)) return false;
  const std::string root = cleanPath(p.root), target = cleanPath(p.path);
  if (target == root) {
    rel = ".";
    return true;
  }
  if (root == ".") {
    if (target == ".." || target.starts_with("../") || target.front() == '/') return false;
    rel = target;
    return true;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (!target.starts_with(prefix)) return false;
  rel = target.substr(prefix.size());
  return true;
}

error openInVolume(const VolumePath& p, int flags, mode_t mode, const char* op, int& fd) {
  fd = -1;
  Fd root;
  std::string rel;
  if (error e = start(p, op, root, rel)) return e;
  fd = openBeneath(root.get(), rel, flags, mode);
  if (fd < 0) return failure(op, p.path, errno);
  return nullptr;
}

error openRegularInVolume(const VolumePath& p, bool lastMayBeLink, int& fd) {
  fd = -1;
  int raw;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (lastMayBeLink ? 0 : O_NOFOLLOW);
  if (error e = openInVolume(p, flags, 0, "open", raw)) return e;
  Fd file(raw);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return failure("open", p.path, errno);
  if (!S_ISREG(st.st_mode)) return failure("open", p.path, EINVAL, "not a regular file");
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  fd = file.release();
  return nullptr;
}

error readFileInVolume(const VolumePath& p, size_t maxBytes, const std::function<error(byteSource source)>& use) {
  int raw;
  if (error e = openRegularInVolume(p, true, raw)) return e;
  Fd file(raw);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return failure("read", p.path, errno);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return failure("read", p.path, EFBIG, tooLongReason(maxBytes));
  size_t total = 0;
  return use([&](char* into, size_t room, size_t& got) -> error {
    got = 0;
    for (;;) {
      const ssize_t n = ::read(file.get(), into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure("read", p.path, errno);
      got = static_cast<size_t>(n);
      break;
    }
    total += got;
    if (total > maxBytes) return failure("read", p.path, EFBIG, tooLongReason(maxBytes));
    return nullptr;
  });
}

error mkdirAllInVolume(const VolumePath& p, mode_t mode) {
  Fd root;
  std::string rel;
  if (error e = start(p, "mkdir", root, rel)) return e;
  const std::string top = cleanPath(p.root);
  // Each folder on the way is reached beneath the root; a missing one is made in its parent,
  // which was reached the same way, so a link swapped in on the way leads nowhere else.
  Fd parent(openBeneath(root.get(), ".", O_PATH | O_DIRECTORY, 0));
  if (parent.get() < 0) return failure("mkdir", top, errno);
  if (rel == ".") return nullptr;
  std::string prefix;
  size_t from = 0;
  while (from <= rel.size()) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(from, slash - from);
    prefix += (prefix.empty() ? "" : "/") + name;
    from = slash + 1;
    int next = openBeneath(root.get(), prefix, O_PATH | O_DIRECTORY, 0);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        return failure("mkdir", joinPath(top, prefix), errno);
      next = openBeneath(root.get(), prefix, O_PATH | O_DIRECTORY, 0);
    }
    if (next < 0) return failure("mkdir", joinPath(top, prefix), errno);
    parent.reset(next);
  }
  return nullptr;
}

// The folder that holds p, reached beneath the root, and p's last element; the error names p
// and `op`.
error openFolderOf(const VolumePath& p, const char* op, Fd& folder, std::string& leaf) {
  Fd root;
  std::string rel;
  if (error e = start(p, op, root, rel)) return e;
  if (rel == ".") return failure(op, p.path, EINVAL, "is the volume itself");
  std::string dir;
  splitLast(rel, dir, leaf);
  folder.reset(openBeneath(root.get(), dir, O_PATH | O_DIRECTORY, 0));
  if (folder.get() < 0) return failure(op, p.path, errno);
  return nullptr;
}

// Removes p, or with `tree` p and everything below it.
error removeBeneath(const VolumePath& p, bool tree) {
  Fd folder;
  std::string leaf;
  if (error e = openFolderOf(p, "remove", folder, leaf)) return e;
  const int r = tree ? removeTree(folder.get(), leaf, 0) : ::unlinkat(folder.get(), leaf.c_str(), 0);
  if (r != 0) return failure("remove", p.path, errno);
  return nullptr;
}

error mkdirInVolume(const VolumePath& p, mode_t mode) {
  Fd folder;
  std::string leaf;
  if (error e = openFolderOf(p, "mkdir", folder, leaf)) return e;
  if (::mkdirat(folder.get(), leaf.c_str(), mode) != 0) return failure("mkdir", p.path, errno);
  return nullptr;
}

error removeInVolume(const VolumePath& p) { return removeBeneath(p, false); }

error removeAllInVolume(const VolumePath& p) { return removeBeneath(p, true); }

replacedFile::~replacedFile() {
  if (file_ >= 0) discard();
  if (folder_ >= 0) ::close(folder_);
}

void replacedFile::discard() {
  const int saved = errno;  // the failure being reported stays in errno
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  ::unlinkat(folder_, temp_.c_str(), 0);
  errno = saved;
}

error replacedFile::open(const VolumePath& p, mode_t mode) {
  Fd folder;
  if (error e = openFolderOf(p, "open", folder, leaf_)) return e;
  struct stat st;
  if (::fstatat(folder.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return failure("open", p.path, ELOOP);
    if (S_ISDIR(st.st_mode)) return failure("open", p.path, EISDIR);  // no file takes a folder's place
  }

  // Named by the process: a file of that name is what a killed run of an earlier process with
  // the same number left behind, and is replaced. Never opened through a link, never one that
  // exists (it could be a hard link to another machine's file).
  temp_ = "." + leaf_ + "." + std::to_string(::getpid()) + ".tmp";
  target_ = p.path;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd file(::openat(folder.get(), temp_.c_str(), flags, mode));
  if (file.get() < 0 && errno == EEXIST && ::unlinkat(folder.get(), temp_.c_str(), 0) == 0)
    file.reset(::openat(folder.get(), temp_.c_str(), flags, mode));
  if (file.get() < 0) return failure("open", target_, errno);
  folder_ = folder.release();
  file_ = file.release();
  return nullptr;
}

error replacedFile::commit() {
  auto undo = [&](const char* op) {
    error e = failure(op, target_, errno);
    discard();
    return e;
  };
  if (::fsync(file_) != 0) return undo("sync");
  if (::close(std::exchange(file_, -1)) != 0) return undo("close");
  if (::renameat(folder_, temp_.c_str(), folder_, leaf_.c_str()) != 0) return undo("rename");
  return nullptr;
}

error replaceFileInVolume(const VolumePath& p, const std::string& text, mode_t mode, bool* created) {
  return replaceFileInVolume(p, [&text](int fd) { return writeAll(fd, text); }, mode, created);
}

error replaceFileInVolume(const VolumePath& p, const std::function<bool(int fd)>& write, mode_t mode, bool* created) {
  if (created) *created = false;
  replacedFile file;
  if (error e = file.open(p, mode)) return e;
  if (created) *created = true;
  if (!write(file.fd())) return failure("write", file.path(), errno);
  return file.commit();
}

error statInVolume(const VolumePath& p, struct stat& st) {
  int raw;
  if (error e = openInVolume(p, O_PATH | O_NOFOLLOW, 0, "stat", raw)) return e;
  Fd file(raw);
  if (::fstat(file.get(), &st) != 0) return failure("stat", p.path, errno);
  if (S_ISLNK(st.st_mode)) return failure("stat", p.path, ELOOP);
  return nullptr;
}

error listInVolume(const VolumePath& p, std::vector<std::string>& names) {
  names.clear();
  int raw;
  if (error e = openInVolume(p, O_RDONLY | O_DIRECTORY, 0, "open", raw)) return e;
  DIR* d = ::fdopendir(raw);
  if (!d) {
    error e = failure("open", p.path, errno);
    ::close(raw);
    return e;
  }
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return failure("read", p.path, err);
  return nullptr;
}

}  // namespace zelvane
