// The simulated library's configuration file (the one VDDK_CONFIG_FILE names).
//
// Lines "key = value"; blank lines and lines starting with "#" are skipped. Keys that do not
// start with "sim." belong to the real library's settings and are ignored. The "sim." keys
// are listed in sim/README.md; an unknown one is an error, so a mistyped fault never passes
// silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::sim {

// A read or write error at one sector: every access whose range holds the sector fails,
// or only the first one when `once` is set.
struct SectorFault {
  uint64_t sector = 0;
  bool once = false;
};

// The library reports `text` at `level` (1 info, 2 warning, 3 panic) whenever `event` happens.
struct LogRule {
  std::string event;  // init, connect, disconnect, open, close, read, write, query, metadata
  int level = 1;
  std::string text;
};

struct SimConfig {
  std::string hostFile;                     // sim.host
  std::string transportModes = "nbdssl:nbd";  // sim.transportModes: what the host offers
  std::string faultPath;                    // sim.faultPath: disk faults only where the path holds this
  std::vector<SectorFault> readFaults;      // sim.readError
  std::vector<SectorFault> writeFaults;     // sim.writeError
  double openDelaySec = 0;                  // sim.openDelay
  std::string openHoldFile;                 // sim.openHoldFile
  std::string writeHoldFile;                // sim.writeHoldFile
  std::string modeHoldFile;                 // sim.modeHoldFile
  bool openNoHandle = false;                // sim.openNoHandle
  bool closeError = false;                  // sim.closeError
  bool queryError = false;                  // sim.queryError
  uint64_t prepareError = 0;                // sim.prepareForAccessError
  std::vector<std::string> unreadableKeys;  // sim.unreadableKeys
  std::vector<LogRule> logRules;            // sim.log (may repeat)
};

// Parses the file's text. On failure returns false with the reason in *why.
bool ParseConfig(std::string_view text, SimConfig* out, std::string* why);

}  // namespace zelvane::sim
