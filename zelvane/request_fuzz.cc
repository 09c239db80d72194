// The request-file decoder of the configuration-file job on arbitrary input: status 1 with a
// logged error, or the request handed on; never anything else.
#include <cstdlib>
#include <string_view>

#include "log/logger.h"
#include "zelvane/jobfile.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Logger.SetLevel(LevelCritical);  // the error lines are expected; keep the run quiet
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool ran = false;
  int status = getVmFilesFromText(text, [&ran](const GetVMConfigFiles&) {
    ran = true;
    return 0;
  });
  if (status == 1 && ran) std::abort();
  if (status == 0 && !ran) std::abort();
  if (status != 0 && status != 1) std::abort();
  return 0;
}
