// The text descriptor of a flat virtual disk.
//
// A flat disk is two files: this descriptor and a data file that holds the disk's bytes one to
// one. The descriptor is line-oriented text:
//
//   # Disk DescriptorFile
//   version=1
//   CID=1a2b3c
//   createType="vmfs"
//
//   # Extent description
//   RW 20971520 VMFS "vm1-flat.vmdk" 0
//
//   # The Disk Data Base
//   #DDB
//
//   ddb.adapterType = "lsilogic"
//   ddb.geometry.cylinders = "1305"
//
// Descriptor keeps every line as it was read, so rewriting one entry leaves the rest of the
// file byte for byte as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::sim {

struct Extent {
  std::string access;  // "RW", "RDONLY" or "NOACCESS"
  uint64_t sectors = 0;
  std::string type;    // "VMFS" or "FLAT"
  std::string file;    // data file, relative to the descriptor's folder unless absolute
  uint64_t offset = 0; // sectors into the data file
  bool hasOffset = false;
};

class Descriptor {
 public:
  // Reads a descriptor. On failure returns false and says why in *why.
  // Accepted: one flat extent ("VMFS" or "FLAT"), createType "vmfs" or "monolithicFlat",
  // header entries key=value, ddb entries ddb.<key> = "<value>", comments and blank lines.
  bool Parse(std::string_view text, std::string* why);

  const Extent& extent() const { return extent_; }
  uint64_t CapacitySectors() const { return extent_.sectors; }

  // Disk database keys (without the "ddb." prefix) in file order.
  std::vector<std::string> Keys() const;
  // False when the key is absent.
  bool Get(std::string_view key, std::string* value) const;
  // Sets a key, replacing its line or appending a new one after the last ddb entry.
  // REQUIRES: neither text holds a line break.
  void Set(std::string_view key, std::string_view value);
  // Points the extent at another data file (rewrites the extent line).
  void SetExtentFile(std::string_view file);
  // Gives the extent another size (rewrites the extent line).
  void SetExtentSectors(uint64_t sectors);

  // The descriptor as text, every line ended by a line feed.
  std::string Text() const;

 private:
  struct Line {
    std::string text;
    int ddb = -1;  // index into ddb_ when this line is a ddb entry
  };
  void rewriteExtentLine();

  std::vector<Line> lines_;
  std::vector<std::pair<std::string, std::string>> ddb_;
  Extent extent_;
  size_t extentLine_ = 0;
};

// What a new flat descriptor says about its disk.
struct DiskIdentity {
  std::string adapterType = "lsilogic";
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
  std::string uuid;
  std::string virtualHWVersion = "14";
  // Further ddb entries, written after the standard six.
  std::vector<std::pair<std::string, std::string>> extra;
};

// A descriptor in the layout the backup engine writes: header, one VMFS extent of
// capacityBytes / 512 sectors on flatFileName, and the disk database. cid is the content id.
std::string FormatDescriptor(const DiskIdentity& id, uint64_t capacityBytes, std::string_view flatFileName,
                             uint32_t cid);

}  // namespace zelvane::sim
