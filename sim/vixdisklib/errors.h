// Error numbers of the simulated library and their texts.
//
// Numbers the program reacts to are the interface's own (vddk/vixdisklib.h); the rest are the
// simulated library's, chosen from a range of their own. Errors that come from the operating
// system carry its errno in bits 32 to 47, above the low 16 bits that identify the error.
#pragma once

#include <cstdint>

#include "vddk/vixdisklib.h"

namespace zelvane::sim {

enum : VixError {
  SIM_E_FAIL = 1,
  SIM_E_INVALID_ARG = 3,
  SIM_E_FILE_NOT_FOUND = 4,
  SIM_E_NOT_INITIALIZED = 31001,
  SIM_E_CONFIG = 31002,
  SIM_E_HOST_UNREACHABLE = 31003,
  SIM_E_LOGIN = 31004,
  SIM_E_THUMBPRINT = 31005,
  SIM_E_VM_NOT_FOUND = 31006,
  SIM_E_SNAPSHOT_NOT_FOUND = 31007,
  SIM_E_NO_TRANSPORT = 31008,
  SIM_E_DISK_NOT_FOUND = 31009,
  SIM_E_READ = 31010,
  SIM_E_WRITE = 31011,
  SIM_E_RANGE = 31012,
  SIM_E_READ_ONLY = 31013,
  SIM_E_NO_SUCH_KEY = 31014,
  SIM_E_METADATA = 31015,
  SIM_E_CLOSE = 31016,
  SIM_E_QUERY = 31017,
  SIM_E_IO = 31018,
};

// An error number with an operating-system errno as detail.
inline VixError withErrno(VixError e, int err) {
  return e | (static_cast<VixError>(static_cast<uint16_t>(err)) << 32);
}

// The text of an error number (by its low 16 bits), or null when there is none.
const char* ErrorText(VixError e);

}  // namespace zelvane::sim
