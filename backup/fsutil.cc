#include "backup/fsutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "log/format.h"

namespace zelvane {

error pathError(const char* op, const std::string& path, int errnum) {
  return Errorf("%s %s: %s", op, path, std::string(strerror(errnum)));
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
