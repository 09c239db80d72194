// The job-file decoder on arbitrary input: a valid job or E_invalidSpec, never anything else;
// a decoded job survives the masked copy's write and read back unchanged but for the masks.
#include <cstdlib>
#include <string_view>

#include "backup/errors.h"
#include "zelvane/jobfile.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BackupSpec spec;
  Err e = decodeBackupSpec(text, spec);
  if (e) {
    if (!e.same(E_invalidSpec)) std::abort();
    return 0;
  }
  BackupSpec masked = maskedSpec(spec);
  std::string copy = encodeJson(masked, 4);
  BackupSpec back;
  if (decodeBackupSpec(copy, back)) std::abort();
  if (encodeJson(back) != encodeJson(masked)) std::abort();
  // Written as it is made, the copy is the text a whole-document tree of it gives.
  ojson tree;
  if (parseJson(copy, tree) || jsonDump(tree, 4) != copy) std::abort();
  if (back.Source.Password != "..." || back.UserSessionId != "...") std::abort();
  for (const auto& d : spec.Disks) (void)d.String();
  return 0;
}
