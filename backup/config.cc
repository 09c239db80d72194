/*
 * Reads the engine's key=value configuration file into a Config, works out the copy chunk size
 * from it, and finds where the file lives. parseConfig reads the file and hands its text to
 * parseConfigText. parseConfigText splits the text into lines and passes each numeric value
 * through parseConfigUint. parseConfigUint accepts base prefixes and digit-separating underscores,
 * calling underscoresOK only when it met an underscore. fmtValue renders a Config for the log,
 * with field names when plus is set.
 */
#include "backup/config.h"

#include <cstdlib>

#include "backup/bounds.h"
#include "backup/errors.h"
#include "backup/fsutil.h"
#include "log/logger.h"
#include "log/text.h"

namespace zelvane {

namespace {

// Setting bit 0x20 turns ASCII upper-case letters into lower case and leaves lower-case letters
// and digits unchanged.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or right after a base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  // For example, "1__0" fails at its second underscore, "1_" fails at the end, and "0x_f" passes
  // because the prefix counts as a digit.
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Anything that is not a truth value counts as false, not as the default.
bool parseFlag(std::string_view v) {
  bool b = false;
  return parseTruthValue(v, b) && b;
}

}  // namespace

uint64_t parseConfigUint(std::string_view s, int bits) {
  // bits caps the result: bits 8 gives a maximum of 255.
  const uint64_t maxVal = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  if (s.empty()) return 0;
  std::string_view digits = s;
  unsigned base = 10;
  // A leading 0 without b, o or x, or in a text shorter than three characters, means octal. So
  // "010" is 8 and "0" leaves no digits and gives 0. "0x" reads 'x' as a digit too big for base 8
  // and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // The whole text must be a number before its size counts: a malformed text gives 0 even
  // when its digits would overflow.
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return 0;
    }
    // Letters map to digit values up to 35, so a letter at or above the base makes the whole text
    // 0. So does a sign, a space or any other character.
    if (d >= base) return 0;
    if (overflow) continue;
    // Checks whether n*base+d would exceed maxVal without computing it. With bits 8, "256" reaches
    // n=25, d=6; (255-6)/10 is 24, which is below 25, so the result saturates at 255. "255" passes
    // the check, since 250/10 is 25, and comes out exact.
    if (n > (maxVal - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Underscores are skipped while digits are read, then checked across the whole text, prefix
  // included.
  if (underscores && !underscoresOK(s)) return 0;
  return overflow ? maxVal : n;
}

Config parseConfigText(std::string_view text) {
  Config c;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    line = trimSpace(line);  // also drops the carriage return of a CR LF line end
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so a value may itself contain '='. A key given twice
    // keeps its last value, and unknown keys are ignored.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // a line without a value sets nothing
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));

    if (key == "transportModes") c.TransportModes = value;
    else if (key == "compressMethod") {
      uint64_t m = parseConfigUint(value, 32);
      // Any other number, or malformed text, leaves compression off (0).
      c.CompressMethod = (m == 16 || m == 32 || m == 64) ? static_cast<uint32_t>(m) : 0;
    } else if (key == "bufferSectors") c.BufferSectors = parseConfigUint(value, 64);
    else if (key == "bufferSizeInKB") c.BufferSizeInKB = parseConfigUint(value, 64);
    else if (key == "nfsBlockSizeInKB") c.NfsBlockSizeInKB = parseConfigUint(value, 64);
    else if (key == "autoUnmount") c.AutoUnmount = parseConfigUint(value, 64);
    else if (key == "diskOpenRetryTimes") c.DiskOpenRetryTimes = parseConfigUint(value, 64);
    else if (key == "diskOpenRetryInterval") c.DiskOpenRetryInterval = parseConfigUint(value, 64);
    else if (key == "useAllocatedBlocksAsOptional") c.UseAllocatedBlocksAsOptional = parseFlag(value);
    else if (key == "useAllocatedBlocksForIncremental") c.UseAllocatedBlocksForIncremental = parseFlag(value);
    else if (key == "debug") c.Debug = parseConfigUint(value, 64);
    else if (key == "nfsMountOptions") c.NfsMountOptions = value;
    else if (key == "fullVerificationVM") c.FullverificationVM = value;
    else if (key == "md5SumVM") c.MD5SumVM = value;
    else if (key == "diskOpenTimeoutSec") c.DiskOpenTimeoutSec = parseConfigUint(value, 64);
  }
  // The library compresses only over nbdssl; with other modes configured, no compression.
  if (!c.TransportModes.empty() && c.CompressMethod != 0 && c.TransportModes.find("nbdssl") == std::string::npos)
    c.CompressMethod = 0;
  return c;
}

uint64_t copyChunkSectors(const Config& c) {
  // One KB is two 512-byte sectors, so BufferSizeInKB 64 gives 128 sectors. It takes precedence
  // over BufferSectors, and the doubling saturates instead of wrapping.
  if (c.BufferSizeInKB != 0) return c.BufferSizeInKB > UINT64_MAX / 2 ? UINT64_MAX : c.BufferSizeInKB * 2;
  if (c.BufferSectors != 0) return c.BufferSectors;
  return 256;
}

std::string getConfigFilePath() {
  const char* env = std::getenv("VDDK_CONFIG_FILE");
  // The variable names a file, and only its directory is kept. "/etc/a/b.conf" gives
  // "/etc/a/zelvane.conf", and a bare name gives zelvane.conf relative to the working directory.
  if (env == nullptr || *env == '\0') return "/opt/QOR/etc/zelvane.conf";
  std::string_view v(env);
  size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return "zelvane.conf";
  return std::string(v.substr(0, slash + 1)) + "zelvane.conf";
}

Err parseConfig(const std::string& path, Config& out) {
  std::string text;
  // When the read fails, out is left as it was.
  if (!readHandedFile("configuration file", path, text, false, kMaxConfigFileBytes)) return E_readFile;
  out = parseConfigText(text);
  Logger.Informational("Parsed configuration file to %+v.", out);
  // nullptr converts to an empty Err, meaning success.
  return nullptr;
}

std::string fmtValue(const Config& c, bool plus) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // plus selects the field-named form that parseConfig's "%+v" log line uses. Both forms list the
  // fields in the same order, with booleans as true/false.
  if (plus) {
    return Sprintf(
        "{TransportModes:%s CompressMethod:%d BufferSectors:%d BufferSizeInKB:%d NfsBlockSizeInKB:%d AutoUnmount:%d "
        "DiskOpenRetryTimes:%d DiskOpenRetryInterval:%d UseAllocatedBlocksAsOptional:%s "
        "UseAllocatedBlocksForIncremental:%s Debug:%d NfsMountOptions:%s FullverificationVM:%s MD5SumVM:%s "
        "DiskOpenTimeoutSec:%d}",
        c.TransportModes, c.CompressMethod, c.BufferSectors, c.BufferSizeInKB, c.NfsBlockSizeInKB, c.AutoUnmount,
        c.DiskOpenRetryTimes, c.DiskOpenRetryInterval, b(c.UseAllocatedBlocksAsOptional),
        b(c.UseAllocatedBlocksForIncremental), c.Debug, c.NfsMountOptions, c.FullverificationVM, c.MD5SumVM,
        c.DiskOpenTimeoutSec);
  }
  return Sprintf("{%s %d %d %d %d %d %d %d %s %s %d %s %s %s %d}", c.TransportModes, c.CompressMethod, c.BufferSectors,
                 c.BufferSizeInKB, c.NfsBlockSizeInKB, c.AutoUnmount, c.DiskOpenRetryTimes, c.DiskOpenRetryInterval,
                 b(c.UseAllocatedBlocksAsOptional), b(c.UseAllocatedBlocksForIncremental), c.Debug, c.NfsMountOptions,
                 c.FullverificationVM, c.MD5SumVM, c.DiskOpenTimeoutSec);
}

}  // namespace zelvane
