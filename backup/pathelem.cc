#include "backup/pathelem.h"

namespace zelvane {

std::string safePathElement(std::string_view s) {
  if (s == "." || s == "..") return std::string(s.size(), '_');
  std::string out(s);
  for (char& c : out) {
    // A zero byte would cut the name short where the system reads it ("..\0x" is "..").
    if (c == '/' || c == '\0') c = '_';
  }
  return out;
}

}  // namespace zelvane
