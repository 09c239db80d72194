// Files and folders on a backup volume, reached only beneath the volume's mount point.
//
// The program runs as root, and whoever can write to a share can plant symbolic links on it
// (an NFS client resolves them on the proxy). Every file and folder the engine creates, opens,
// truncates or removes on a volume, and every file it reads from one, is therefore reached
// through the functions here: the kernel resolves the path beneath a descriptor of the mount
// point (openat2 with RESOLVE_BENEATH), so neither "..", nor an absolute link, nor a relative
// link that climbs out leads off the volume, while a relative link that stays inside still
// works where links are followed at all (a volume the program mounts follows none: the disk
// library opens files by path, after our checks). The mount point itself is reached without
// any link. A file the engine writes is never written through a link in its last element
// (O_NOFOLLOW): on a volume shared by many machines such a link could point at another
// machine's copy. A path holding a control character is refused: a NUL would cut the text
// short where the system reads it.
//
// A VolumePath names a file by the volume's mount point and the path text the engine built by
// joining the mount point with a path below it. That text is what log lines and error texts
// show; the kernel only ever sees the part below the mount point, resolved beneath it.
//
// Errors read "<op> <path>: <reason>", like the system's; errno holds the failure's number when
// a function returns an error (EXDEV: the path leads out of the volume; ELOOP: a link where none
// may be; EINVAL: a control character). Any thread may call these functions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "err/err.h"

namespace zelvane {

struct VolumePath {
  std::string root;  // the volume's mount point, as the mount table has it
  std::string path;  // the file's path; within root once both are cleaned
};

// True when `s` holds a byte below 0x20 or the byte 0x7f (NUL, line feed, escape ...).
bool hasControlChar(std::string_view s);

// `s` for a log line or an error text: unchanged, or quoted with escapes when it holds a
// control character, so that no such byte reaches a log.
std::string printablePath(const std::string& s);

// The part of p.path below p.root, cleaned: "." for the root itself. False when p.path does not
// lie within p.root once both are cleaned, or when either holds a control character.
bool relativeToRoot(const VolumePath& p, std::string& rel);

// Opens p beneath its root with `flags` (O_CLOEXEC is added) and, with O_CREAT, `mode`. Links
// in the path are followed while they stay within the volume; with O_NOFOLLOW in `flags` a link
// as the last element is refused. `op` names the step in the error ("open", "truncate" ...).
error openInVolume(const VolumePath& p, int flags, mode_t mode, const char* op, int& fd);

// Opens p for reading; it must be a regular file (a planted pipe would block the reader).
// Links that stay within the volume are followed, a link as the last element only with
// `lastMayBeLink`.
error openRegularInVolume(const VolumePath& p, bool lastMayBeLink, int& fd);

// Where a text comes from piece by piece: fills at most `room` bytes at `into` and sets `got`
// to their count, 0 at the end (the shape of log/json.h's jsonSource).
using byteSource = std::function<error(char* into, size_t room, size_t& got)>;

// Reads the regular file p (opened as openRegularInVolume opens it) piece by piece: `use` gets
// the file's bytes through `source`, so the file never stands in memory whole. A file of more
// than `maxBytes` bytes is refused by its size before anything is read, and one that grows past
// the bound fails the source as the bytes pass it (EFBIG, "longer than <maxBytes> bytes"); a
// failed read fails the source too. Returns what `use` returns.
error readFileInVolume(const VolumePath& p, size_t maxBytes, const std::function<error(byteSource source)>& use);

// Makes the folder p and its missing parents below the root with `mode` (before the process's
// file-creation mask). An existing folder, or a link to one within the volume, is fine.
error mkdirAllInVolume(const VolumePath& p, mode_t mode);

// Makes the one folder p in its existing parent; whatever stands there already, a link too,
// makes it fail with EEXIST.
error mkdirInVolume(const VolumePath& p, mode_t mode);

// Removes the file p (a link as the last element is removed itself, never its target).
error removeInVolume(const VolumePath& p);

// Removes p with everything below it. No link is followed: a link is removed itself, and a
// folder is emptied entry by entry through its own descriptor.
error removeAllInVolume(const VolumePath& p);

// A file the engine writes whole on a volume: the content goes into a new file beside p, which
// replaces p in one step once it is complete. Neither a reader nor another name of the old file
// (a hard link planted on the share to another machine's copy) ever sees p cut short or
// overwritten in place, and a run that fails or is killed while writing leaves the last p whole.
// The new file is never opened through a link nor one that exists; it is removed unless it
// replaced p. Errors name p, the file the user knows: the new file has a name of our own and is
// gone by the time anyone reads them. One thread uses an object.
class replacedFile {
 public:
  replacedFile() = default;
  ~replacedFile();
  replacedFile(const replacedFile&) = delete;
  replacedFile& operator=(const replacedFile&) = delete;

  // Makes the new file beside p (mode `mode` before the file-creation mask). A link as p's last
  // element is refused (ELOOP).
  error open(const VolumePath& p, mode_t mode);
  // The new file, open for writing; -1 before open and after commit.
  int fd() const { return file_; }
  // p's path, for error texts of what is done to fd().
  const std::string& path() const { return target_; }
  // Writes the new file out, closes it and renames it over p. Whatever fails, p is left as it
  // was and the new file is gone.
  error commit();

 private:
  void discard();

  int folder_ = -1;  // p's folder, reached beneath the volume
  int file_ = -1;
  std::string leaf_, temp_, target_;  // p's last element, the new file's name beside it, p's path
};

// Replaces the file p with `text` in one step (a replacedFile of mode `mode`). *created tells
// whether the new file was made.
error replaceFileInVolume(const VolumePath& p, const std::string& text, mode_t mode, bool* created = nullptr);
// The same with what `write` writes into the new file's descriptor, piece by piece; false from
// it, with errno set, is a failed write.
error replaceFileInVolume(const VolumePath& p, const std::function<bool(int fd)>& write, mode_t mode,
                          bool* created = nullptr);

// Looks p up without following a link as its last element: a link is refused (ELOOP).
error statInVolume(const VolumePath& p, struct stat& st);

// The names in the folder p (links that stay within the volume are followed), "." and ".."
// left out, in the order the folder gives them.
error listInVolume(const VolumePath& p, std::vector<std::string>& names);

}  // namespace zelvane
