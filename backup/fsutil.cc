#include "backup/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/format.h"
#include "log/logger.h"

namespace zelvane {

ReadStatus readWholeFile(const std::string& path, std::string& text, bool stopAfterZero, size_t maxBytes) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadStatus::OpenFailed;
  ReadStatus result = readWholeFd(fd, text, stopAfterZero, maxBytes);
  int err = errno;
  ::close(fd);
  errno = err;
  return result;
}

ReadStatus readWholeFd(int fd, std::string& text, bool stopAfterZero, size_t maxBytes) {
  text.clear();
  // A regular file tells its size: one too big is refused unread (a sparse file costs its
  // maker nothing), and the text is made as long as the file at once, not doubled as it grows.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    const uint64_t left = static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(pos > 0 ? pos : 0);
    if (pos <= st.st_size && left > maxBytes) return ReadStatus::TooLong;
    if (pos <= st.st_size) text.reserve(static_cast<size_t>(left) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return ReadStatus::Ok;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::ReadFailed;
    }
    size_t take = static_cast<size_t>(n);
    const void* zero = stopAfterZero ? std::memchr(buf, '\0', take) : nullptr;
    if (zero != nullptr) take = static_cast<size_t>(static_cast<const char*>(zero) - buf) + 1;
    // A file that grows while it is read, or one that tells no size, is cut off just past the
    // bound.
    if (take > maxBytes - text.size()) {
      text.append(buf, maxBytes - text.size() + 1);
      return ReadStatus::TooLong;
    }
    text.append(buf, take);
    if (zero != nullptr) return ReadStatus::Ok;
  }
}

std::string tooLongReason(size_t maxBytes) { return Sprintf("longer than %d bytes", maxBytes); }

bool readHandedFile(const char* what, const std::string& path, std::string& text, bool stopAfterZero, size_t maxBytes) {
  const ReadStatus read = readWholeFile(path, text, stopAfterZero, maxBytes);
  if (read == ReadStatus::TooLong) Logger.Error("The %s %v is %v.", what, path, tooLongReason(maxBytes));
  return read == ReadStatus::Ok;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: everything before the last element, trailing slashes skipped.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (end > 0 && slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return pathError("mkdir", path, err);
  }
  return nullptr;
}

}  // namespace zelvane
