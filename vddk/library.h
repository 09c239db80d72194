// The loaded disk library: its functions, resolved by name.
//
// Internal to the binding. The library is loaded with dlopen by Initialize and never
// unloaded: its own threads may still run code of it after VixDiskLib_Exit.
#pragma once

#include <atomic>
#include <string>

#include "err/err.h"
#include "vddk/vixdisklib.h"

namespace zelvane::vddk {

struct LibraryFunctions {
#define ZELVANE_VIXDISKLIB_POINTER(ret, name, args) ret(*name) args = nullptr;
  ZELVANE_VIXDISKLIB_FUNCTIONS(ZELVANE_VIXDISKLIB_POINTER)
#undef ZELVANE_VIXDISKLIB_POINTER
};

// The functions of the last library loaded, or null before the first successful load.
// Every caller runs after a successful Initialize (or holds a connection or disk made after
// one), so the result is not null where it is used.
const LibraryFunctions* lib();

// Disk opens inside the library, on every connection, also those whose caller stopped waiting.
// Shutdown leaves the library running while there are any: the library must not be stopped
// under a running open.
extern std::atomic<int> st_opensInLibrary;

// Loads the library file at `path` and resolves every function. On failure the error says
// which file or function is missing, and the previously loaded library (if any) stays.
error loadLibrary(const std::string& path);

}  // namespace zelvane::vddk
