// Disks handed to the library under names of the engine's making.
//
// The engine may give the library a disk by a private name (a private copy of a descriptor
// whose extents name the data files by open descriptors) while users know the disk by its own
// (the copy on a backup volume). A DiskAlias registers such names for as long as it lives:
// every line the binding writes about a disk opened by a private name shows the disk's own
// name, and so do the library's lines that reach the log and the kept lines, where they name
// a registered private name.
//
// A disk open by a private name keeps the alias, and what the alias holds, until the library's
// open has returned, also after its caller stopped waiting at the time limit; the open disk
// keeps it until it is closed. So a private name the library may still resolve stays what it
// was: a descriptor number named in it is not reused while the library may read it.
//
// Thread-safe: the library's threads rewrite lines while the engine registers names.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::vddk {

class DiskAlias : public std::enable_shared_from_this<DiskAlias> {
 public:
  using Names = std::vector<std::pair<std::string, std::string>>;  // private text, shown text

  // Registers `names`; the first pair is the disk's path as the library gets it and the path
  // shown for it. `keep` lives as long as the alias (what the private names refer to).
  // REQUIRES: names is not empty and no private text is empty.
  static std::shared_ptr<DiskAlias> Register(Names names, std::shared_ptr<void> keep);
  ~DiskAlias();
  DiskAlias(const DiskAlias&) = delete;
  DiskAlias& operator=(const DiskAlias&) = delete;

  const std::string& path() const { return path_; }
  const std::string& shownPath() const { return shownPath_; }

  // `text` with every private name of this alias replaced by its shown name.
  std::string show(std::string_view text) const;

 private:
  DiskAlias(Names names, std::shared_ptr<void> keep);

  const std::string path_, shownPath_;
  Names names_;  // longest private text first
  std::shared_ptr<void> keep_;
};

// The alias registered for exactly this disk path, or null.
std::shared_ptr<DiskAlias> aliasOfPath(const std::string& path);

// `text` with the private names of every registered alias replaced by their shown names.
std::string showNames(std::string_view text);

}  // namespace zelvane::vddk
