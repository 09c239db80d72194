// The proxy's tuning values, read once per run from "zelvane.conf".
//
// The file is "key = value" lines; "#" starts a comment line. Keys are compared exactly;
// unknown keys are ignored (the disk library's own settings may share the file). Values that
// do not parse never fail the run: a number that is not one gives 0, one too large for its
// field the field's largest value, and a flag that is not one gives false.
//
// Ownership: the driver makes the record and lends it to the job for the whole run. Only two
// writers change it afterwards: the driver (Debug, with the verbose option) and the job
// (TransportModes, replaced by the job's own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "err/err.h"

namespace zelvane {

struct Config {
  std::string TransportModes;                   // "transportModes"
  uint32_t CompressMethod = 0;                  // "compressMethod": 0, 16, 32 or 64
  uint64_t BufferSectors = 0;                   // "bufferSectors"
  uint64_t BufferSizeInKB = 0;                  // "bufferSizeInKB"; above 0 wins over BufferSectors
  uint64_t NfsBlockSizeInKB = 1024;             // "nfsBlockSizeInKB"
  uint64_t AutoUnmount = 1;                     // "autoUnmount": 1 unmounts at the end of a job
  uint64_t DiskOpenRetryTimes = 3;              // "diskOpenRetryTimes"
  uint64_t DiskOpenRetryInterval = 180;         // "diskOpenRetryInterval", seconds
  bool UseAllocatedBlocksAsOptional = true;     // "useAllocatedBlocksAsOptional"
  bool UseAllocatedBlocksForIncremental = true; // "useAllocatedBlocksForIncremental"
  uint64_t Debug = 0;                           // "debug": not 0 logs at debug level
  std::string NfsMountOptions;                  // "nfsMountOptions"
  std::string FullverificationVM;               // "fullVerificationVM"
  std::string MD5SumVM;                         // "md5SumVM"
  uint64_t DiskOpenTimeoutSec = 600;            // "diskOpenTimeoutSec"
};

// The copy chunk of both jobs, in sectors: twice "bufferSizeInKB" when that is set, otherwise
// "bufferSectors" when that is set, otherwise 256. Never 0: a "bufferSizeInKB" of 2^63 or
// more, whose sectors no 64-bit count holds, gives the largest count.
uint64_t copyChunkSectors(const Config& c);

// %v: "{v1 v2 ...}"; %+v: "{TransportModes:v1 CompressMethod:v2 ...}" in field order.
std::string fmtValue(const Config& c, bool plus);

// The configuration file's path: beside the disk library's configuration file when
// VDDK_CONFIG_FILE is set and not empty (its last path element replaced by "zelvane.conf"),
// otherwise "/opt/QOR/etc/zelvane.conf".
std::string getConfigFilePath();

// Reads the file at `path`, starting from the defaults. Returns E_readFile when the file
// cannot be opened or read; then `out` is unchanged. Logs the parsed record at informational
// level on success.
Err parseConfig(const std::string& path, Config& out);

// Parses the text of a configuration file into `out` (defaults first). Never fails.
Config parseConfigText(std::string_view text);

// An unsigned number with a base prefix ("0x", "0o", "0b", or a leading "0" for octal) and
// single underscores between digits, as the configuration writes them. Not a number: 0; too
// large for `bits` bits: the largest such value. REQUIRES: 1 <= bits <= 64.
uint64_t parseConfigUint(std::string_view s, int bits);

}  // namespace zelvane
