// Start-up and shut-down of the disk library, the guard of every disk operation, and the
// sink for the library's own log lines.
//
// The driver calls Initialize once before a job and Shutdown after it (also when Initialize
// failed). Between the two the library calls the three log hooks below from its own threads.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>

#include "err/err.h"

namespace zelvane::vddk {

// Levels of the library's lines. The library reports 1 to 3; 4 comes only from the binding.
inline constexpr uint32_t VIX_LOG_INFO = 1;
inline constexpr uint32_t VIX_LOG_WARN = 2;
inline constexpr uint32_t VIX_LOG_PANIC = 3;
inline constexpr uint32_t VIX_LOG_ERROR = 4;

// Set by a successful Initialize, cleared by Shutdown.
extern std::atomic<bool> st_vddkInitializedOK;
// Set by the first panic line the library reports; never cleared. Once set, every guarded
// operation fails for the rest of the process.
extern std::atomic<bool> st_vddkPanic;

// Loads and starts the library: $VDDK_HOME/lib64/libvixDiskLib.so.7, or the same under the
// first default directory that exists. Empty on success or when already started.
Err Initialize();

// Stops the library, whatever the state. The panic latch stays. While a disk open abandoned at
// its time limit is still inside the library, the library is left running (a warning says so):
// it must not be stopped under a running open.
void Shutdown();

// The guard: "evddk-50000" before Initialize or after Shutdown, "evddk-50001" after a panic
// line, else empty. Logs the failure.
Err checkVDDKState();

// The kept library lines: "<VDDK>" + trimmed line -> its latest level (2, 3 or 4). A copy.
std::map<std::string, uint32_t> GetVddkLogs();

// The sink: logs a library line with the prefix "<VDDK>" at the level's log level and keeps
// warning, panic and error lines. A panic line latches st_vddkPanic first. Any thread.
void goVDDKLogHook(uint32_t level, const std::string& message);

// Formats a library line (printf rules, cut to 2047 bytes) and hands it to the sink.
void logHookI(uint32_t level, const char* format, va_list args);

// The callbacks handed to the library.
void logHook(const char* format, va_list args);
void warnHook(const char* format, va_list args);
void panicHook(const char* format, va_list args);

}  // namespace zelvane::vddk
