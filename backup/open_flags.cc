/*
 * Works out whether a job's disks are opened with compression, and with which bits, from the
 * configured method, the transport modes and the host version. compressionOpenFlags lowercases a
 * copy of the modes and returns 0 unless a method is set and "nbdssl" occurs anywhere in them.
 * Otherwise it asks checkEsxVerion whether skipz may stay. checkEsxVerion reads each version part
 * through parseDecimal.
 */
#include "backup/open_flags.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "log/logger.h"

namespace zelvane {
namespace {

// 1008 is 16+32+64+128+256+512; a method bit outside it, such as 1, is dropped.
constexpr uint32_t kCompressionMask = 1008;  // the library's compression bits, 16 to 512
constexpr uint32_t kCompressionSkipz = 64;

// A whole decimal integer with an optional sign, nothing else.
bool parseDecimal(std::string_view s, long long* out) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a leading "-" but no "+", so one "+" is stripped here and a second sign after
  // it is refused: "+7" reads as 7, "+-5" fails.
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool checkEsxVerion(const std::string& version, int major, int minor) {
  std::string_view v(version);
  size_t dot = v.find('.');
  long long first = 0, second = 0;
  if (!parseDecimal(v.substr(0, dot), &first)) return false;
  if (dot != std::string_view::npos) {
    std::string_view rest = v.substr(dot + 1);
    if (!parseDecimal(rest.substr(0, rest.find('.')), &second)) return false;
  }
  return first > major || (first == major && second >= minor);
}

uint32_t compressionOpenFlags(uint32_t compressMethod, const std::string& transportModes, const std::string& esxVersion) {
  Logger.Info("me.config.TransportModes: %v", transportModes);
  std::string modes = transportModes;
  for (char& c : modes) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (compressMethod == 0 || modes.find("nbdssl") == std::string::npos) return 0;
  uint32_t flag = compressMethod;
  if (checkEsxVerion(esxVersion, 6, 5)) {
    flag &= kCompressionMask;
  } else {
    Logger.Info("Esx host version is %v, does not support skipz compression", esxVersion);
    // On a host below 6.5 the mask is 944, so a method of 64 becomes 0 and no compression is asked
    // for.
    flag &= kCompressionMask & ~kCompressionSkipz;
  }
  Logger.Info("compression method flag: %v", flag);
  return flag;
}

}  // namespace zelvane
