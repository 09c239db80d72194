// The configuration reader on arbitrary input: never fails, and the compression rule holds
// for whatever it read.
#include <cstdlib>
#include <string_view>

#include "backup/config.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config c = parseConfigText(text);
  uint32_t m = c.CompressMethod;
  if (m != 0 && m != 16 && m != 32 && m != 64) std::abort();
  if (m != 0 && !c.TransportModes.empty() && c.TransportModes.find("nbdssl") == std::string::npos) std::abort();
  if (parseConfigUint(text, 32) > UINT32_MAX) std::abort();
  (void)parseConfigUint(text, 64);
  return 0;
}
