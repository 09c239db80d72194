/*
 * Turns library error numbers into Err values, taking the description from the library while it is
 * usable.
 */
#include "vddk/errors.h"

#include <cstdlib>

#include "vddk/library.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {

Err NewErrVDDKEx(uint64_t code, const std::string& desc) {
  if (code == 0) return nullptr;
  // The code keeps only the low 16 bits, so (7 << 32) | 20 gives "evddk-20".
  return NewErr("evddk-" + std::to_string(code & 0xffff), desc);
}

Err NewErrVDDK(uint64_t code) {
  if (code == 0) return nullptr;
  std::string desc = "Unknown VDDK error.";
  if (st_vddkInitializedOK.load() && !st_vddkPanic.load()) {
    const LibraryFunctions* f = lib();
    if (char* text = f->VixDiskLib_GetErrorText(code, nullptr)) {
      desc = text;
      // The library's text is copied into desc before it is handed back to the library.
      f->VixDiskLib_FreeErrorText(text);
    }
  }
  return NewErrVDDKEx(code, desc);
}

}  // namespace zelvane::vddk
