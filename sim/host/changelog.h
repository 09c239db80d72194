// The change log beside a simulated disk: file.vmdk -> file.changelog.json.
//
//   {"epochs":[{"changeId":"52 1f ... 9c/1","areas":[{"start":0,"length":1048576}]}, ...]}
//
// Epoch i holds the byte areas written after epoch i-1's change id up to its own; the last
// epoch's change id is the disk's current one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane::sim {

struct Area {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const Area&) const = default;
};

struct Epoch {
  std::string changeId;
  std::vector<Area> areas;
};

struct ChangeLog {
  std::vector<Epoch> epochs;
};

// "dir/file.vmdk" -> "dir/file.changelog.json".
std::string ChangeLogPath(const std::string& descriptorPath);

bool LoadChangeLog(const std::string& file, ChangeLog* out, std::string* why);
bool SaveChangeLog(const std::string& file, const ChangeLog& log, std::string* why);

// Sorted by start, overlapping and touching areas joined, empty ones dropped.
std::vector<Area> MergeAreas(std::vector<Area> areas);

}  // namespace zelvane::sim
