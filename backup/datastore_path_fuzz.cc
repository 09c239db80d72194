// Datastore paths and base64 texts from the job on arbitrary input: whatever parses leads to
// files below its volume's mount point, and whatever decodes has the length its symbols give.
#include <cstdlib>
#include <string>

#include "backup/datastore_path.h"
#include "backup/dest_disk.h"
#include "backup/paths.h"
#include "backup/volume_path.h"
#include "log/logger.h"

using namespace zelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Logger.SetLevel(LevelEmergency);
    return true;
  }();
  (void)quiet;
  std::string in(reinterpret_cast<const char*>(data), size);
  // First line: the datastore path; second: the storage path; the rest: base64 text.
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  std::string full = in.substr(0, a);
  std::string storage = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  std::string text = b == std::string::npos ? "" : in.substr(b + 1);

  static const MountPoints mps = {{"ds", {"/voririr/voririr_a_h_1", false}}, {"", {"/morrow/p", false}},
                                  {"rel", {"data/x", false}}};
  DatastorePath p;
  if (!parseDatastorePath(mps, full, storage, p)) {
    const std::string& mp = mps.at(p.dsName).Mountpoint;
    auto below = [&mp](const std::string& path) {
      std::string rel;
      return relativeToRoot(VolumePath{mp, path}, rel) && rel != ".";
    };
    if (!below(descriptorPath(mp, p)) || !below(flatFilePath(mp, p))) std::abort();
    if (!below(joinPath(mp, p.dirpath, "backupMetadata.json"))) std::abort();
  }

  std::string out;
  if (!decodeBase64(text, out)) {
    size_t symbols = 0, pads = 0;
    for (char c : text) {
      if (c == '\n' || c == '\r') continue;
      ++symbols;
      if (c == '=') ++pads;
    }
    if (symbols % 4 != 0 || out.size() != symbols / 4 * 3 - pads) std::abort();
  }
  return 0;
}
