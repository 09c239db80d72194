// One area of a virtual disk as the vSphere API reports it, in bytes.
#pragma once

#include <cstdint>
#include <string>

#include "log/format.h"

namespace zelvane {

struct DiskChangeExtent {
  int64_t Start = 0;
  int64_t Length = 0;
  bool operator==(const DiskChangeExtent&) const = default;
};

inline std::string fmtValue(const DiskChangeExtent& e, bool plus) {
  return plus ? Sprintf("{Start:%d Length:%d}", e.Start, e.Length) : Sprintf("{%d %d}", e.Start, e.Length);
}

}  // namespace zelvane
