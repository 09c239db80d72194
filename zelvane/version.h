// Texts fixed when the program is built.
#pragma once

namespace zelvane {

extern const char* const releaseVersion;   // the release version text
extern const char* const buildTime;        // when the program was built, UTC
extern const char* const compilerVersion;  // the toolchain that built it

}  // namespace zelvane
