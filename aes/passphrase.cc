/*
 * Supplies the two passphrases: the built-in defaults, optionally overlaid by a settings file.
 * readProtected opens the file once and checks its type, owner, mode and size through that
 * descriptor before reading it. loadPassphrases parses key=value lines into a copy and only then
 * replaces the caller's settings. current() loads once through a function-local static, whose
 * initialisation C++ runs once even with concurrent callers. It logs the path and reason, but no
 * value, when the file is refused.
 */
#include "aes/passphrase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/logger.h"
#include "log/text.h"

namespace zelvane {
namespace {

constexpr off_t kMaxSettingsSize = 64 * 1024;

// Reads the whole file, honoured only when root alone can read it. `exists` tells a missing
// file apart from one that is refused.
error readProtected(const std::string& path, std::string& text, bool& exists) {
  exists = true;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; S_ISREG then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      exists = false;
      return nullptr;
    }
    return Errorf("cannot open: %s", std::string(std::strerror(errno)));
  }
  struct stat st;
  error e;
  if (::fstat(fd, &st) != 0) {
    e = Errorf("cannot stat: %s", std::string(std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    e = Errors("not a regular file");
  } else if (st.st_uid != 0) {
    e = Errors("not owned by root");
  } else if ((st.st_mode & 077) != 0) {
    // 077 selects the group and other bits. For example, 0640 leaves 040, so the file is refused
    // with "mode 0640 ...".
    e = Errorf("mode %04o grants access to group or others", static_cast<unsigned>(st.st_mode & 07777));
  } else if (st.st_size > kMaxSettingsSize) {
    e = Errors("too large");
  }
  if (!e) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = Errorf("cannot read: %s", std::string(std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The size is checked again while reading, because the file can grow after fstat.
      if (text.size() > static_cast<size_t>(kMaxSettingsSize)) {
        e = Errors("too large");
        break;
      }
    }
  }
  ::close(fd);
  return e;
}

const passphraseSettings& current() {
  static const passphraseSettings s = [] {
    passphraseSettings p = defaultPassphrases();
    std::string path = passphrasesPath();
    if (error e = loadPassphrases(path, p)) {
      Logger.Warning("passphrase settings %s ignored: %s", path, e.Error());
    }
    return p;
  }();
  return s;
}

}  // namespace

passphraseSettings defaultPassphrases() {
  return {"amber.kite.river@ZELVA.2047", "tazcred3f6c2a9e-81d4-4b7a-9c05-e2d17f40b8a3"};
}

error loadPassphrases(const std::string& path, passphraseSettings& out) {
  std::string text;
  bool exists;
  error e = readProtected(path, text, exists);
  // A missing file returns no error with `exists` false, leaving `out` untouched.
  if (e || !exists) return e;
  // Parsing goes into a copy, so an error on any line leaves `out` as it was.
  passphraseSettings read = out;
  size_t start = 0;
  // Line numbers count skipped lines too. The last line needs no newline, because a missing one is
  // taken as the end of the text.
  for (int lineNo = 1; start < text.size(); ++lineNo) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line(trimSpace(std::string_view(text).substr(start, nl - start)));
    start = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so a value may contain '=', as in "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return Errorf("line %d: no '='", lineNo);
    std::string key(trimSpace(std::string_view(line).substr(0, eq)));
    std::string value(trimSpace(std::string_view(line).substr(eq + 1)));
    // Keys are matched case-sensitively. A key given twice keeps its last value.
    if (key != "jobSpecPassphrase" && key != "credentialsPassphrase") return Errorf("line %d: unknown key %q", lineNo, key);
    if (value.empty()) return Errorf("line %d: empty %s", lineNo, key);
    (key == "jobSpecPassphrase" ? read.jobSpec : read.credentials) = value;
  }
  out = read;
  return nullptr;
}

std::string passphrasesPath() {
  const char* env = std::getenv("ZELVANE_PASSPHRASES_FILE");
  // An empty variable counts as unset.
  return env && *env ? env : "/etc/zelvane/passphrases";
}

const std::string& jobSpecPassphrase() { return current().jobSpec; }
const std::string& credentialsPassphrase() { return current().credentials; }

}  // namespace zelvane
