// The disk open flags a job works out before it opens any disk: the compression method.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

// True when the dotted host version is at least major.minor: the first two parts, read as
// decimal integers, compared in order. A part that is not a number gives false; a version of one
// part counts as major.0. Further parts are not looked at. ("6.5.0" and "7.0" pass 6.5; "6.x",
// "5.5" and "" do not.)
bool checkEsxVerion(const std::string& version, int major, int minor);

// The compression open flags of a job: 0 unless compressMethod is set and the transport modes
// (compared in lower case) name "nbdssl"; then compressMethod masked to the compression bits,
// without skipz when the host is older than 6.5. Logs the modes always and the outcome when
// compression applies.
uint32_t compressionOpenFlags(uint32_t compressMethod, const std::string& transportModes, const std::string& esxVersion);

}  // namespace zelvane
