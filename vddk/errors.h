// Errors of the disk library binding.
//
// A library error number becomes an Err whose code is "evddk-" followed by the decimal value
// of the number's low 16 bits; the higher bits carry only detail. Number 0 is no error.
#pragma once

#include <cstdint>
#include <string>

#include "err/err.h"

namespace zelvane::vddk {

// The binding's own numbers.
inline constexpr uint64_t E_VDDK_NOT_INITIALIZED = 50000;  // before Initialize or after Shutdown
inline constexpr uint64_t E_VDDK_PANIC = 50001;            // the library has reported a panic

// Library numbers that the binding or the engine reacts to.
inline constexpr uint64_t E_VDDK_FAIL = 1;
inline constexpr uint64_t E_VDDK_FILE_ALREADY_LOCKED = 15;
inline constexpr uint64_t E_VDDK_NOT_SUPPORTED_ON_REMOTE_OBJECT = 20;
inline constexpr uint64_t E_VDDK_BUFFER_TOOSMALL = 24;
inline constexpr uint64_t E_VDDK_HOST_USER_PERMISSIONS = 3014;
inline constexpr uint64_t E_VDDK_HOST_DISK_INVALID_VALUE = 14003;
inline constexpr uint64_t E_VDDK_SNAPSHOT_RRSUSPEND = 13022;
inline constexpr uint64_t E_VDDK_DISK_INVALIDDISK = 16063;
inline constexpr uint64_t E_VDDK_MNTAPI_DISK_CANT_OPEN = 24006;
inline constexpr uint64_t E_VDDK_ASYNC_OK = 25000;

// An Err for a library error number, described by the library's own text for it. The text
// is asked of the library only while it is started and has reported no panic; otherwise, or
// when the library has none, the description is "Unknown VDDK error.".
Err NewErrVDDK(uint64_t code);

// An Err for an error number with the given description; 0 gives no error.
Err NewErrVDDKEx(uint64_t code, const std::string& desc);

}  // namespace zelvane::vddk
