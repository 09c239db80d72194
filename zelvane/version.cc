#include "zelvane/version.h"

// The build sets both (the time through a header it writes); a build outside CMake still gets
// texts that say so.
#if __has_include("build_time.h")
#include "build_time.h"
#endif
#ifndef ZELVANE_RELEASE
#define ZELVANE_RELEASE "unknown"
#endif
#ifndef ZELVANE_BUILD_TIME
#define ZELVANE_BUILD_TIME "unknown"
#endif

namespace zelvane {

const char* const releaseVersion = ZELVANE_RELEASE;
const char* const buildTime = ZELVANE_BUILD_TIME;
#if defined(__clang__)
const char* const compilerVersion = "clang " __clang_version__;
#elif defined(__GNUC__)
const char* const compilerVersion = "gcc " __VERSION__;
#else
const char* const compilerVersion = "unknown";
#endif

}  // namespace zelvane
