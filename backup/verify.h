// Checking a backup copy against its source after the copy, on the job's controlling task.
//
// The job verifies each copied disk with verifyDisk (a method of the job, in verify_disk.cc).
// This header holds the parts that need neither the job nor the disk library: which virtual
// machines get the MD5 comparison, the walk over a whole disk in chunks, hashing one disk into
// a digest file, comparing two disks into a difference file, and the sweep of temporary ".nfs"
// files.
//
// Disks are read through a SectorReader (the job binds it to an open disk with the job's read
// retry settings); a signal check lets the caller stop the work at the points where the job
// watches its signal queue.
//
// Files written beside the copy (nothing in the program reads them back):
//   <name>_src.md5, <name>_dst.md5   32 lower-case hex digits, no line break
//   <vm><name>_fullverify_diff_sec.txt   "<first sector>:<sectors>," per differing piece, one line
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backup/volume_path.h"
#include "err/err.h"
#include "log/text.h"  // equalFoldText and equalFold, how names and digests are compared

namespace zelvane {

// Sectors per chunk of both comparisons: 128 KiB.
inline constexpr uint64_t kVerifyChunkSectors = 256;

// Reads numSectors 512-byte sectors from startSector into data (numSectors * 512 bytes).
using SectorReader = std::function<Err(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data)>;

// Takes a waiting signal, if any, without waiting: empty when there was none, otherwise the job
// error the signal leads to (the checker logs the signal's message). `during` names the work
// ("md5sum", "fullverification").
using SignalCheck = std::function<Err(const char* during)>;

// The configured md5SumVM value as a list: with a ":" in it, the value upper-cased and cut after
// every ":" (each piece but the last keeps its ":"; a value ending in ":" gives an empty last
// piece); otherwise the value alone, unchanged.
std::vector<std::string> parseMD5SumVMs(const std::string& value);

// True when an entry, upper-cased, contains the upper-cased vmName.
bool isMd5VM(const std::vector<std::string>& list, const std::string& vmName);

// The list as a literal with quoted entries, for the log: []string{"WEB:", "DB"}.
std::string md5VMsLiteral(const std::vector<std::string>& list);

// Whether the MD5 comparison runs for vmName: md5SumVM equal to it without regard to case, "*",
// or isMd5VM on the parsed list. Logs the selection lines. REQUIRES: md5SumVM not empty.
bool isMd5Selected(const std::string& md5SumVM, const std::string& vmName);

// Calls fn(startSector, numSectors, full) for the whole disk: totalBytes / 512 sectors (whole
// sectors only) as full chunks of kVerifyChunkSectors, then one last piece of the remaining
// sectors when there are any (full == false). Stops early when fn returns false.
void forEachVerifyPiece(uint64_t totalBytes, const std::function<bool(uint64_t, uint64_t, bool)>& fn);

// The difference-file entry of one piece: "<startSector>:<numSectors>,".
std::string diffEntry(uint64_t startSector, uint64_t numSectors);

// Hashes the whole disk into the digest file at md5Path, which a new file replaces (a
// replacedFile: never written in place). Before each full chunk a waiting signal ends the work:
// the file is replaced by an empty one and the result is ("", the signal's job error). A read
// failure ends the reading (logged for full chunks only); the digest then covers what was read.
// A digest file that cannot be created gives ("", empty): nothing is read. diskText names the
// disk in the log. Like every file written beside the copy, it is reached beneath its volume and
// never written through a link.
std::pair<std::string, Err> saveHashOfFile(const SectorReader& read, const VolumePath& md5Path, uint64_t totalBytes,
                                           const std::string& diskText, const SignalCheck& takeSignal);

// Compares two disks chunk by chunk into the difference file at diffPath, which a new file
// replaces (a replacedFile: never written in place). One signal check comes before the first
// chunk; a signal gives (false, its job error). Differing pieces are logged and listed; a failed
// read ends the comparison (not all equal, no error). A difference file that cannot be created:
// nothing is compared, (false, empty).
std::pair<bool, Err> fullVerification(const SectorReader& src, const SectorReader& dst, const VolumePath& diffPath,
                                      uint64_t totalBytes, const std::string& diskText, const SignalCheck& takeSignal);

// Removes every entry of `folder` (reached beneath its volume) whose name begins with ".nfs"
// (in ascending name order; a link is removed itself),
// logging each and handing the same message to `upload` (whose failure is ignored). A folder that
// cannot be listed or a file that cannot be removed ends the sweep with an Err whose code is the
// system's error text.
Err sweepNfsTemporaryFiles(const VolumePath& folder, const std::function<void(const std::string&)>& upload);

}  // namespace zelvane
